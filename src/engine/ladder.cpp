/*
 * Turns the response settings and the seconds spent on a distraction into a stage from 0 to 3:
 * ladder_for picks the thresholds that ladder_stage compares against, and nothing here keeps
 * state.
 */
#include "engine/ladder.h"

#include <algorithm>

#include "session/tracker.h"

namespace zuvra {

DistractionLadder ladder_for(std::string_view response_mode, bool focus_mode, uint8_t gaming_level,
                             bool working_verdict) {
  // This returns before the gap rule below, so all thresholds stay 0 and ladder_stage gives 3 from
  // second 0, or 2 for the first 300 seconds when snoozed.
  if (focus_mode) return {};
  DistractionLadder base{60, 180, 420};
  if (response_mode == "strict") base = {0, 45, 75};
  if (response_mode == "lenient") base = {180, 300, 600};

  DistractionLadder l = base;
  switch (gaming_level) {
    case 0:
      if (working_verdict) l = {base.first_secs * 2, base.soft_secs * 2, base.strong_secs * 2};
      break;
    case 1:
      l.first_secs = 0;
      break;
    case 2:
      l.first_secs = 0;
      l.soft_secs = 0;
      break;
    default:
      // The gap rule then makes this 0, 0, 8.
      l = {};
      break;
  }
  // Always a few seconds between the soft nudge and the close.
  l.strong_secs = std::max(l.strong_secs, l.soft_secs + 8);
  return l;
}

int ladder_stage(int64_t secs, const DistractionLadder& ladder, bool snoozed, bool focus_mode) {
  const int64_t strong = ladder.strong_secs + (snoozed ? kSnoozeExtraSecs : 0);
  if (secs < ladder.first_secs) return 0;
  if (!focus_mode && secs < ladder.soft_secs) return 1;
  if (secs < strong) return 2;
  return 3;
}

int64_t current_distraction_secs(const Tracker& t, const LocalTime& now) {
  return t.distraction_secs + (t.distraction_since ? span_secs(*t.distraction_since, now) : 0);
}

}  // namespace zuvra
