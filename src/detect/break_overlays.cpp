/*
 * Opens and closes the windows that cover the displays during a break. Opening first takes the
 * program's floating windows down and remembers their labels in a service of the App; closing
 * shuts the overlays and then floats the remembered windows again. That list is the state the two
 * calls share, and overlays are told from other windows by their label prefix.
 */
#include "detect/break_overlays.h"

#include <memory>
#include <string>
#include <vector>

namespace zuvra {

namespace {

// The program's own windows that floated above the others until the overlays came (main thread only).
struct LoweredForBreak {
  std::vector<std::string> labels;
};

LoweredForBreak& lowered(App& app) {
  if (auto* l = app.try_service<LoweredForBreak>()) return *l;
  auto made = std::make_shared<LoweredForBreak>();
  LoweredForBreak& ref = *made;
  app.provide(std::move(made));
  return ref;
}

// While the break runs nothing of the program but its overlays stays above the user's windows.
void lower_other_windows(App& app) {
  Shell& shell = app.shell();
  LoweredForBreak& l = lowered(app);
  for (const std::string& label : shell.window_labels()) {
    if (label.starts_with(kBreakOverlayPrefix)) continue;
    // The returned value is taken as whether the window floated before; a missing one counts as
    // no, so that window is not floated later.
    if (shell.set_always_on_top(label, false).value_or(false)) l.labels.push_back(label);
  }
}

void raise_lowered_windows(App& app) {
  auto* l = app.try_service<LoweredForBreak>();
  if (l == nullptr) return;
  for (const std::string& label : l->labels) app.shell().set_always_on_top(label, true);
  // Emptied so that a second close does not float the same windows again.
  l->labels.clear();
}

}  // namespace

void open_break_overlays(App& app) {
  Shell& shell = app.shell();
  lower_other_windows(app);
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
    // Positions and sizes are divided by the scale: 3840 pixels at scale 2 give 1920 points. A
    // scale of zero or less counts as 1, which avoids a division by zero.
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
  raise_lowered_windows(app);
}

}  // namespace zuvra
