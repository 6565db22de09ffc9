// Whether the main display is asleep (powered down to save energy).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zuvra {

class DisplaySleep {
 public:
  virtual ~DisplaySleep() = default;
  // True while the main display sleeps, false while it is on; nothing when it cannot be told.
  virtual std::optional<bool> main_display_asleep() = 0;
};

// The X11 source (the DPMS extension: asleep when DPMS is on and the monitor is in standby, suspend or off; awake
// when DPMS is off). `display` empty: $DISPLAY. Unknown when the server cannot manage the monitor's power. Not for
// concurrent use.
std::unique_ptr<DisplaySleep> make_x11_display_sleep(std::string display = {});

}  // namespace zuvra
