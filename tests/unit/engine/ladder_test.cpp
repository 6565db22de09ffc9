/*
 * Table-driven checks of the distraction ladder. ladder_for turns mode, focus, level and anchored
 * work into three thresholds in seconds, and ladder_stage turns a count of distracted seconds into
 * a stage from 0 to 3. The last test covers current_distraction_secs, which derives such a count
 * from a Tracker and the current time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ladder.h"
#include "session/tracker.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

// Higher levels remove thresholds from the front: level 1 zeroes the first, level 2 the first two,
// and level 3 also cuts the last to 8 s. At level 0 anchored work doubles all three, so 60/180/420
// becomes 120/360/840. Focus mode overrides level and work alike.
TEST(Ladder, ThresholdsFollowModeLevelAndAnchoredWork) {
  struct Case {
    std::string mode;
    bool focus;
    uint8_t level;
    bool working;
    DistractionLadder want;
  };
  const std::vector<Case> cases = {
      {"balanced", false, 0, false, {60, 180, 420}},
      {"balanced", false, 0, true, {120, 360, 840}},
      {"strict", false, 0, false, {0, 45, 75}},
      {"strict", false, 0, true, {0, 90, 150}},
      {"lenient", false, 0, false, {180, 300, 600}},
      {"lenient", false, 1, true, {0, 300, 600}},  // doubling only at level 0
      {"lenient", false, 2, false, {0, 0, 600}},
      {"strict", false, 3, false, {0, 0, 8}},
      {"lenient", false, 3, true, {0, 0, 8}},
      {"balanced", true, 0, true, {0, 0, 0}},  // focus mode: no adjustment either
      {"balanced", true, 3, false, {0, 0, 0}},
      {"Strict", false, 0, false, {60, 180, 420}},  // only the exact texts name the other modes
      {"lenient ", false, 0, false, {60, 180, 420}},
      {"", false, 0, false, {60, 180, 420}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.focus ? " focus" : "") + " level " + std::to_string(c.level) +
                 (c.working ? " working" : ""));
    EXPECT_EQ(ladder_for(c.mode, c.focus, c.level, c.working), c.want);
  }
}

TEST(Ladder, StagesChangeExactlyAtEachThreshold) {
  struct Case {
    DistractionLadder ladder;
    bool snoozed;
    bool focus;
    int64_t secs;
    int stage;
  };
  const DistractionLadder balanced{60, 180, 420};
  // Rows sit on both sides of a threshold because reaching it exactly already counts: 419 s is
  // stage 2, 420 s is stage 3. A snooze adds 300 s to the last threshold, which moves the close
  // from 420 to 720.
  const std::vector<Case> cases = {
      {balanced, false, false, 0, 0},     {balanced, false, false, 59, 0},
      {balanced, false, false, 60, 1},    {balanced, false, false, 179, 1},
      {balanced, false, false, 180, 2},   {balanced, false, false, 419, 2},
      {balanced, false, false, 420, 3},   {balanced, true, false, 420, 2},
      {balanced, true, false, 719, 2},    {balanced, true, false, 720, 3},
      {balanced, true, false, 60, 1},     // a snooze moves only the close
      {{0, 45, 75}, false, false, 0, 1},  // strict starts in the slow pulse
      {{0, 0, 600}, false, false, 0, 2},  {{0, 0, 600}, false, false, 600, 3},
      {{0, 0, 8}, false, false, 7, 2},    {{0, 0, 8}, false, false, 8, 3},
      {{0, 0, 0}, false, true, 0, 3},     {{0, 0, 0}, true, true, 299, 2},
      {{0, 0, 0}, true, true, 300, 3},    {{0, 45, 75}, false, true, 10, 2},  // no stage 1 in focus mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(ladder_stage(c.secs, c.ladder, c.snoozed, c.focus), c.stage);
  }
}

TEST(Ladder, CurrentSecondsAddTheFoldedStreaksToTheRunningOne) {
  const LocalTime now = local_time(2025, 3, 3, 10, 0, 0, 60);
  Tracker t;
  EXPECT_EQ(current_distraction_secs(t, now), 0);
  t.distraction_secs = 40;
  EXPECT_EQ(current_distraction_secs(t, now), 40);
  t.distraction_since = add_secs(now, -25);
  EXPECT_EQ(current_distraction_secs(t, now), 65);
  // Adding the negative span as it stands would give 40 - 30 = 10; the expected 40 pins that it is
  // clamped to zero.
  t.distraction_since = add_secs(now, 30);  // a streak that starts later counts nothing yet
  EXPECT_EQ(current_distraction_secs(t, now), 40);
}

}  // namespace
}  // namespace zuvra::testing
