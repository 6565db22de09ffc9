// The tray pulse: while the user is off task in a running session the tray shows a coloured disc, steady for a
// candidate or below the first threshold, pulsing slowly up to the soft threshold and fast (urgent) after it. One
// tick decides what to draw; the caller draws it on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/wakeup.h"
#include "session/tracker.h"

namespace zuvra {

// What the tick remembers between ticks (the pulse thread's alone).
struct PulseMemory {
  uint8_t last_level = 0;
  std::string last_display;
};

struct PulseAction {
  enum Kind { None, Pulse, GiveBack } kind = None;
  uint8_t level = 0;
  bool urgent = false;
  std::optional<std::string> tooltip;  // a new tooltip; none keeps the current one
  friend bool operator==(const PulseAction&, const PulseAction&) = default;
};

// The level of a ladder stage `secs` seconds into the pulse: 255 for stage 0, a slow swing 120..230 for stage 1,
// a fast one 60..255 for stages 2 and 3.
uint8_t pulse_level(int stage, float secs);

// One tick, `secs` seconds after the pulse started. Takes the icon (PULSE_OWNS) while there is something to show;
// gives it back once (GiveBack) when there no longer is. Pulse only when the level moved by 4 or more or the
// tooltip changed.
PulseAction pulse_tick(App& app, PulseMemory& memory, float secs);

// The pulse thread sleeps while it has nothing to show and is woken when it may: the program provides one as a
// service.
struct PulseWatch {
  Wakeup wakeup;
};

// Whether a tick may have something to show: an active session with a distraction candidate or an open streak.
bool pulse_wanted(const Tracker& t);

// After each detection pass: wakes the pulse thread when the tracker may want a pulse (nothing without a watch).
void wake_pulse_when_wanted(App& app);

// The watch of the program, provided here when there is none yet.
PulseWatch& pulse_watch(App& app);

}  // namespace zuvra
