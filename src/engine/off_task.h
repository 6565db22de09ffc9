// How far an open distraction has climbed, and the end-of-session thresholds learned from the typical session
// length: the values the status snapshot and the detection pass's auto-close both derive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "session/tracker.h"

namespace zuvra {

// The three thresholds an open distraction climbs, in seconds.
struct DistractionLadder {
  int64_t first_secs = 0;
  int64_t soft_secs = 0;
  int64_t strong_secs = 0;
  friend bool operator==(const DistractionLadder&, const DistractionLadder&) = default;
};

// From the response mode ("strict", "lenient", anything else is balanced), focus mode, the anti-gaming level and
// whether recent activity was anchored work.
DistractionLadder ladder_for(std::string_view response_mode, bool focus_mode, uint8_t gaming_level,
                             bool working_verdict);

// 0 below the first threshold, 1 below the soft one (never in focus mode), 2 below the strong one (300 s later
// when the distraction was snoozed), else 3.
int ladder_stage(int64_t distraction_secs, const DistractionLadder& ladder, bool snoozed, bool focus_mode);

// The distraction seconds folded in so far plus the running streak's whole seconds up to `now` (never negative).
int64_t current_distraction_secs(const Tracker& t, const LocalTime& now);

// The automatic end-prompt thresholds from the typical session length in seconds (0 or less: unknown).
int64_t auto_ask_threshold_secs(int64_t prior_secs);   // 1200..7200
int64_t auto_stop_threshold_secs(int64_t prior_secs);  // 2700..14400

// Seconds as "{} minute{}", "{} hour{}" or "{} hour{} {} minute{}" for notifications.
std::string human_span(int64_t secs);

}  // namespace zuvra
