// The desktop's sources the detection loop reads once a second, as one set owned by that loop's thread.
#pragma once

#include <memory>

#include "platform/accessibility.h"
#include "platform/display_sleep.h"
#include "platform/foreground_source.h"
#include "platform/idle_source.h"

namespace zuvra {

struct DesktopSources {
  std::unique_ptr<ForegroundSource> foreground;
  std::unique_ptr<IdleSource> idle;
  std::unique_ptr<DisplaySleep> display;
  std::unique_ptr<AccessibilitySource> accessibility;
};

// The X11 sources when $DISPLAY is set; else the sources of a machine without a desktop.
DesktopSources make_desktop_sources();

// No frontmost window, idle time and display state unknown, no accessibility tree.
DesktopSources no_desktop_sources();

}  // namespace zuvra
