/*
 * Works out how far a distraction has climbed and when the automatic end prompts are due, as plain
 * calculations without state; ladder_for feeds ladder_stage, and both auto thresholds build on
 * typical_base.
 */
#include "engine/off_task.h"

#include <algorithm>

#include <fmt/format.h>

namespace zuvra {

DistractionLadder ladder_for(std::string_view response_mode, bool focus_mode, uint8_t gaming_level,
                             bool working_verdict) {
  if (focus_mode) return {};
  DistractionLadder l{60, 180, 420};
  if (response_mode == "strict") {
    l = {0, 45, 75};
  } else if (response_mode == "lenient") {
    l = {180, 300, 600};
  }
  // Doubling needs level 0, so strict becomes 0, 90, 150; from level 1 up the verdict has no
  // effect.
  if (gaming_level == 0 && working_verdict) {
    l = {l.first_secs * 2, l.soft_secs * 2, l.strong_secs * 2};
  } else if (gaming_level == 1) {
    l.first_secs = 0;
  } else if (gaming_level == 2) {
    l.first_secs = l.soft_secs = 0;
  } else if (gaming_level >= 3) {
    l = {};
  }
  l.strong_secs = std::max(l.strong_secs, l.soft_secs + 8);
  return l;
}

int ladder_stage(int64_t distraction_secs, const DistractionLadder& ladder, bool snoozed, bool focus_mode) {
  const int64_t strong = ladder.strong_secs + (snoozed ? 300 : 0);
  if (distraction_secs < ladder.first_secs) return 0;
  if (!focus_mode && distraction_secs < ladder.soft_secs) return 1;
  if (distraction_secs < strong) return 2;
  return 3;
}

int64_t current_distraction_secs(const Tracker& t, const LocalTime& now) {
  return t.distraction_secs + (t.distraction_since ? span_secs(*t.distraction_since, now) : 0);
}

namespace {

int64_t typical_base(int64_t prior_secs) {
  if (prior_secs <= 0) return 3600;
  if (prior_secs <= 60) return 60;
  return prior_secs;
}

}  // namespace

// A quarter of three typical sessions: an unknown length counts as 3600, so 10800 / 4 gives 2700.
// The switch at 4800 causes no jump, as 4800 / 4 is 1200.
int64_t auto_ask_threshold_secs(int64_t prior_secs) {
  const int64_t triple = 3 * typical_base(prior_secs);
  return triple < 4800 ? 1200 : std::min<int64_t>(triple / 4, 7200);
}

// Half of the same triple, so an unknown length gives 5400; the cap of 14400 is reached at a
// typical length of 9600.
int64_t auto_stop_threshold_secs(int64_t prior_secs) {
  const int64_t triple = 3 * typical_base(prior_secs);
  return triple < 5400 ? 2700 : std::min<int64_t>(triple / 2, 14400);
}

// Leftover seconds are dropped: 59 gives "0 minutes" and 3700 gives "1 hour 1 minute".
std::string human_span(int64_t secs) {
  const int64_t h = secs / 3600;
  const int64_t m = (secs % 3600) / 60;
  auto plural = [](int64_t n) { return n == 1 ? "" : "s"; };
  if (h < 1) return fmt::format("{} minute{}", m, plural(m));
  if (m == 0) return fmt::format("{} hour{}", h, plural(h));
  return fmt::format("{} hour{} {} minute{}", h, plural(h), m, plural(m));
}

}  // namespace zuvra
