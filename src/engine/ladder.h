// The ladder an open distraction climbs: below the first threshold the tray shows it steadily, up to the soft one
// it pulses slowly, up to the strong one fast, and at the strong one it is closed. The thresholds follow the
// response mode, focus mode, the anti-gaming level and whether recent work was anchored.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"

namespace zuvra {

struct Tracker;

struct DistractionLadder {
  int64_t first_secs = 0;
  int64_t soft_secs = 0;
  int64_t strong_secs = 0;
  friend bool operator==(const DistractionLadder&, const DistractionLadder&) = default;
};

// A snooze moves the strong threshold this much later.
inline constexpr int64_t kSnoozeExtraSecs = 300;

// `response_mode` is "strict", "lenient" or, for any other text, balanced (compared exactly).
DistractionLadder ladder_for(std::string_view response_mode, bool focus_mode, uint8_t gaming_level,
                             bool working_verdict);

// 0 below the first threshold, 1 below the soft one (never in focus mode), 2 below the strong one (pushed back by
// a snooze), 3 from there on.
int ladder_stage(int64_t secs, const DistractionLadder& ladder, bool snoozed, bool focus_mode);

// The seconds of the current distraction: those folded from earlier streaks plus the running streak (a streak that
// starts in the future counts 0). Call under the tracker lock.
int64_t current_distraction_secs(const Tracker& t, const LocalTime& now);

}  // namespace zuvra
