#include "detect/break_overlays.h"

#include <string>

namespace zuvra {

void open_break_overlays(App& app) {
  Shell& shell = app.shell();
  const std::vector<Monitor> displays = shell.has_window("popup") ? shell.monitors() : std::vector<Monitor>{};
  WindowOptions w;
  w.page = kBreakOverlayPage;
  w.decorations = false;
  w.always_on_top = true;
  if (displays.empty()) {
    w.label = std::string(kBreakOverlayPrefix) + "-0";
    w.fullscreen = true;
    shell.create_window(w);
    return;
  }
  w.shadow = false;
  w.resizable = false;
  for (size_t i = 0; i < displays.size(); ++i) {
    const Monitor& m = displays[i];
    const double scale = m.scale > 0 ? m.scale : 1.0;
    w.label = std::string(kBreakOverlayPrefix) + "-" + std::to_string(i);
    w.focused = i == 0;
    w.x = m.position.x / scale;
    w.y = m.position.y / scale;
    w.width = m.size.width / scale;
    w.height = m.size.height / scale;
    shell.create_window(w);
  }
}

void close_break_overlays(App& app) {
  Shell& shell = app.shell();
  for (const std::string& label : shell.window_labels()) {
    if (label.starts_with(kBreakOverlayPrefix)) shell.close_window(label);
  }
}

}  // namespace zuvra
