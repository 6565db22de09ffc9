// The detection loop: once a second, a pass that reads what is in front, decides whether watching is allowed at
// all (the gate), and hands the session's steps the values of the pass. The loop thread owns its state; the
// shared states are found through the application handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "detect/foreground.h"
#include "engine/routines.h"
#include "platform/desktop_sources.h"
#include "session/tracker.h"
#include "session/window.h"
#include "app/app.h"
#include "app/tray_visual.h"

namespace zuvra {

// Kept from pass to pass, seen by the loop thread alone.
struct LoopState {
  uint64_t pass_count = 0;
  LocalTime last_pass_at;  // when the previous pass ran (the loop's start before the first)
  std::string prev_app;    // last announced in "fg-changed"
  std::string prev_display;
  std::optional<std::string> prev_url;
  Window sample_window;
  KeySet session_passes;     // keys that hold a session pass
  std::string last_tick_key;  // the last non-empty key credited with time
  TrayVisual last_visual;     // last posted to the tray
  std::string last_dot;       // last sent in "dot-changed"
  bool pulse_was_owner = false;
};

// A loop state for a loop starting now.
LoopState new_loop_state();

// Computed afresh in every pass.
struct PassValues {
  LocalTime now;       // the pass's time
  int64_t dt = 0;      // whole seconds since the previous pass (negative when the clock went back)
  int64_t credit = 1;  // the seconds this pass stands for: dt within 1..5
  ForegroundInfo fg;
  bool is_self = false;  // the program itself is in front
  bool paused_at_start = false;
  bool locked_at_start = false;
  bool signed_in = false;
  bool ai_enabled = true;
  bool off_duty = false;  // an off-duty pause or quiet hours
  bool gated = false;     // off duty, signed out, or onboarding not complete
  bool skip_rest = false;  // gated, paused or in an enforced break at the start
};

// What a step of a pass is given.
struct Pass {
  App& app;
  const Routines& routines;
  DesktopSources& sources;
  LoopState& loop;
  PassValues& values;
};

// Seconds between passes from which the time between them counts as sleep.
inline constexpr int64_t kSleepGapSecs = 47;
// Every this many passes the token is refreshed.
inline constexpr uint64_t kRefreshEveryPasses = 1800;

// One pass, without the sleep before it.
void detection_pass(App& app, const Routines& routines, DesktopSources& sources, LoopState& loop);

// The thread body: a pass after each one-second sleep, for ever. The routines are the application's service.
[[noreturn]] void detection_loop(App& app, DesktopSources sources);

}  // namespace zuvra
