// The detection loop: once a second, a pass that reads what is in front, decides whether watching is allowed at
// all (the gate), and hands the session's steps the values of the pass. The loop thread owns its state; the
// shared states are found through the application handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "detect/browser_tabs.h"
#include "detect/foreground.h"
#include "engine/user_lists.h"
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
  UserLists lists;  // the user's lists, read again only when the settings change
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

  // What the tab capture read (when it ran: something other than this program in front).
  bool browser = false;
  bool private_window = false;  // the browser's front window is private: no tab is read
  TabInfo tab;
  std::string display;  // the application name for a private window, else the foreground's display title
  std::optional<std::string> title;
  std::optional<std::string> domain;
  bool is_site = false;  // a browser with a domain
  // The active session's verdicts (when the classification ran).
  std::optional<Tier> tier;  // the site's
  std::string sample_key;
  std::optional<WindowVerdict> verdict;
  std::string pass_key;
  TrackerPhase phase_after_classify = TrackerPhase::Idle;
  // The user's lists of this pass (the loop's copy, brought up to date by the step that first needs them).
  const UserLists* lists = nullptr;
};

// What a step of a pass is given.
struct Pass {
  App& app;
  const Routines& routines;
  DesktopSources& sources;
  LoopState& loop;
  PassValues& values;
};

// The user's lists for this pass: brought up to date once, by the first step that asks.
const UserLists& lists_of(Pass& pass);

// Seconds between passes from which the time between them counts as sleep.
inline constexpr int64_t kSleepGapSecs = 47;
// Every this many passes the token is refreshed.
inline constexpr uint64_t kRefreshEveryPasses = 1800;

// One pass, without the sleep before it.
void detection_pass(App& app, const Routines& routines, DesktopSources& sources, LoopState& loop);

// The thread body: a pass after each one-second sleep, for ever. The routines are the application's service.
[[noreturn]] void detection_loop(App& app, DesktopSources sources);

}  // namespace zuvra
