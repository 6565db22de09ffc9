/*
 * Checks how strongly the tray icon pulses at a given stage and time, and which action each tick
 * returns as a session moves from a candidate to an open distraction and back. pulse_tick()
 * carries its state between calls in memory_ and in the global PULSE_OWNS, so the ticks within a
 * test build on each other and their order matters. The last test covers the other side, where the
 * detection loop decides whether to wake the pulse.
 */
#include "engine/pulse.h"

#include <gtest/gtest.h>

#include <numbers>

#include "pass_fixture.h"

namespace zuvra::testing {
namespace {

TEST(PulseLevel, StylesSwingBetweenTheirBounds) {
  // The times are picked from a sine: π/2 divided by the speed is its peak, 3π/2 its trough. Stage
  // 1 runs at 2.3 around 175 and reaches 175 + 55 = 230 and 175 − 55 = 120; stages 2 and 3 run at
  // 4.4 between 60 and 255.
  constexpr float kPi = std::numbers::pi_v<float>;
  struct Case {
    int stage;
    float secs;
    uint8_t level;
  } cases[] = {
      {0, 0, 255},         {0, 1.7f, 255},       {1, 0, 175},          {1, kPi / 2 / 2.3f, 230},
      {1, 3 * kPi / 2 / 2.3f, 120}, {2, 0, 157}, {3, kPi / 2 / 4.4f, 255}, {2, 3 * kPi / 2 / 4.4f, 60},
  };
  for (const Case& c : cases) {
    const int level = pulse_level(c.stage, c.secs);
    // The middle of the fast swing is 157.5, which no whole level can hold, so one step of
    // difference is allowed.
    EXPECT_NEAR(level, c.level, 1) << "stage " << c.stage << " at " << c.secs;
  }
}

// PULSE_OWNS outlives a test, so it is reset both before and after each one.
class Pulse : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    PULSE_OWNS = false;
  }
  void TearDown() override {
    PULSE_OWNS = false;
    PassTest::TearDown();
  }
  // `secs` is only the position within the swing; the age of the distraction, which picks the
  // stage, comes from clock_.
  PulseAction tick(float secs = 0) { return pulse_tick(app_, memory_, secs); }
  void candidate() {
    tracker([&](Tracker& t) { t.candidate_since = clock_.now_local(); });
  }
  void open_streak(int64_t secs_ago, std::string display) {
    tracker([&](Tracker& t) {
      t.candidate_since.reset();
      t.distraction_since = add_secs(clock_.now_local(), -secs_ago);
      t.distraction_open = true;
      t.current_display = std::move(display);
    });
  }
  static PulseAction pulse(uint8_t level, bool urgent, std::optional<std::string> tooltip = std::nullopt) {
    return PulseAction{PulseAction::Pulse, level, urgent, std::move(tooltip)};
  }
  static PulseAction none() { return {}; }
  static PulseAction give_back() { return PulseAction{PulseAction::GiveBack}; }

  PulseMemory memory_;
};

TEST_F(Pulse, BalancedStoryFromCandidateToFastAndBack) {
  EXPECT_EQ(tick(), none());  // no session: nothing to give back
  start_session();
  candidate();
  EXPECT_EQ(tick(), pulse(255, false));  // steady at once, no tooltip
  EXPECT_TRUE(PULSE_OWNS);
  EXPECT_EQ(tick(), none());  // same level: nothing posted

  open_streak(0, "Videos - YouTube");
  EXPECT_EQ(tick(), pulse(255, false, "Off task? Videos - YouTube"));  // stage 0 keeps the steady icon
  clock_.advance_secs(59);
  EXPECT_EQ(tick(), none());
  tracker([](Tracker& t) { t.current_display = "Shorts - YouTube"; });
  EXPECT_EQ(tick(), pulse(255, false, "Off task? Shorts - YouTube"));  // the tooltip follows the name

  clock_.advance_secs(1);  // 60 s: slow
  EXPECT_EQ(tick(0), pulse(175, false));
  // After 0.01 seconds the slow swing has moved from 175 to about 176, too little to post.
  EXPECT_EQ(tick(0.01f), none());  // a change of 3 or less is not posted
  clock_.advance_secs(120);  // 180 s: fast and urgent
  EXPECT_EQ(tick(0), pulse(157, true));

  tracker([&](Tracker& t) {  // back to work: the streak folds
    t.distraction_secs = 180;
    t.distraction_since.reset();
    t.return_since = clock_.now_local();
  });
  EXPECT_EQ(tick(), give_back());
  EXPECT_FALSE(PULSE_OWNS);
  EXPECT_EQ(tick(), none());  // given back once

  open_streak(0, "Shorts - YouTube");  // taken again: posts level and tooltip anew
  // The 180 folded seconds have to go as well, or the new streak would not start from zero.
  tracker([](Tracker& t) { t.distraction_secs = 0; });
  EXPECT_EQ(tick(), pulse(255, false, "Off task? Shorts - YouTube"));
}

// Strict mode is at the slow pulse from second 0, where the balanced story above stays steady
// until 60.
TEST_F(Pulse, StrictStartsSlowAndEndingTheSessionGivesTheIconBack) {
  settings([](AppSettings& s) { s.response_mode = "strict"; });
  start_session();
  open_streak(0, "Feed");
  EXPECT_EQ(tick(0), pulse(175, false, "Off task? Feed"));
  tracker([](Tracker& t) { t.end_session("manual"); });
  EXPECT_EQ(tick(), give_back());
}

// Focus mode gives at once the fast, urgent pulse that the balanced story reaches at 180 seconds.
TEST_F(Pulse, FocusModeSkipsTheSlowPulse) {
  settings([](AppSettings& s) { s.focus_mode = true; });
  start_session();
  open_streak(0, "Feed");
  EXPECT_EQ(tick(0), pulse(157, true, "Off task? Feed"));
}

// The pulse thread sleeps until the detection loop finds something it may show.
TEST_F(Pulse, TheLoopWakesThePulseOnlyWhenThereIsSomethingToShow) {
  PulseWatch& watch = pulse_watch(app_);
  EXPECT_EQ(&pulse_watch(app_), &watch);  // one watch for the program
  // Compares the wake count around a direct call, so no pulse thread has to run.
  const auto woken_by_a_pass = [&] {
    const uint64_t before = watch.wakeup.wakes();
    wake_pulse_when_wanted(app_);
    return watch.wakeup.wakes() != before;
  };
  candidate();
  EXPECT_FALSE(woken_by_a_pass());  // no session
  start_session();
  // Starting a session drops the candidate set before it, so candidate() has to be called again
  // below.
  EXPECT_FALSE(woken_by_a_pass());
  candidate();
  EXPECT_TRUE(woken_by_a_pass());
  open_streak(30, "Feed");
  EXPECT_TRUE(woken_by_a_pass());
  tracker([](Tracker& t) { t.end_session("manual"); });
  EXPECT_FALSE(woken_by_a_pass());
}

}  // namespace
}  // namespace zuvra::testing
