/*
 * Chooses where desktop state is read from: X11 when DISPLAY names a display, otherwise objects
 * that answer nullopt when asked for the foreground window, the idle time or the display's sleep.
 * Both sets take their accessibility source from the same factory, so that part does not depend on
 * DISPLAY.
 */
#include "platform/desktop_sources.h"

#include <cstdlib>
#include <optional>

namespace zuvra {

namespace {

class NoForeground final : public ForegroundSource {
 public:
  std::optional<ActiveWindow> active_window() override { return std::nullopt; }
};

class NoIdle final : public IdleSource {
 public:
  std::optional<std::chrono::milliseconds> idle_time() override { return std::nullopt; }
};

class NoDisplaySleep final : public DisplaySleep {
 public:
  std::optional<bool> main_display_asleep() override { return std::nullopt; }
};

}  // namespace

DesktopSources no_desktop_sources() {
  return {std::make_unique<NoForeground>(), std::make_unique<NoIdle>(), std::make_unique<NoDisplaySleep>(),
          make_accessibility_source()};
}

DesktopSources make_desktop_sources() {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset.
  if (display == nullptr || *display == '\0') return no_desktop_sources();
  return {make_x11_foreground_source(), make_x11_idle_source(), make_x11_display_sleep(), make_accessibility_source()};
}

}  // namespace zuvra
