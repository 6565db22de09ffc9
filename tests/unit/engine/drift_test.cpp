/*
 * Checks when a drifting session is asked about and when it is ended without asking. A table first
 * drives the pure decision, drift_action, around its thresholds. The fixture then wires
 * follow_drift into the pass routines and lets scripted passes reach it, with the outcome read
 * from the tracker, the shell's events, the log and the recorded ends. END_EARNED and
 * PENDING_SLEEP_SECS are process-wide values that steer those passes, so a test that sets them
 * must not leave them set.
 */
#include "engine/drift.h"

#include "engine/end_model.h"
#include "pass_fixture.h"

namespace zuvra::testing {
namespace {

TEST(DriftActionTest, AsksPastTheAskPointEndsPastTheStopPointOnlyWithEvidenceAndUnmuted) {
  using A = DriftAction;
  struct Case {
    const char* what;
    DriftInputs in;
    A want;
  };
  // Each case starts with 30 seconds of drift, which is evidence enough. The callback runs after
  // that, so a case can set drift to 0 and test another kind of evidence by itself.
  const auto with = [](auto f) {
    DriftInputs in;
    in.drift = 30;
    f(in);
    return in;
  };
  // The default points are 2700 and 5400 seconds. The ask point itself already asks, as does a
  // streak of exactly 300 or a phone drift of exactly 900, while the neighbouring 2699, 299 and
  // 901 do not.
  for (const Case& c : std::vector<Case>{
           {"before the ask point", with([](DriftInputs& i) { i.elapsed = 2699; }), A::None},
           {"at the ask point", with([](DriftInputs& i) { i.elapsed = 2700; }), A::ShowPrompt},
           {"already shown", with([](DriftInputs& i) { i.elapsed = 2800, i.shown = true; }), A::None},
           {"no evidence", with([](DriftInputs& i) { i.elapsed = 9000, i.drift = 0; }), A::None},
           {"a streak of 300 s is evidence",
            with([](DriftInputs& i) { i.elapsed = 2800, i.drift = 0, i.streak = 300; }), A::ShowPrompt},
           {"a streak of 299 s is not", with([](DriftInputs& i) { i.elapsed = 2800, i.drift = 0, i.streak = 299; }),
            A::None},
           {"a phone drift of 900 s counts",
            with([](DriftInputs& i) { i.elapsed = 2800, i.drift = 0, i.phone = 900; }), A::ShowPrompt},
           {"a phone drift of 901 s does not",
            with([](DriftInputs& i) { i.elapsed = 2800, i.drift = 0, i.phone = 901; }), A::None},
           {"a phone drift from the future", with([](DriftInputs& i) { i.elapsed = 2800, i.drift = 0, i.phone = -50; }),
            A::None},
           {"muted", with([](DriftInputs& i) { i.elapsed = 4199, i.muted_until = 4200; }), A::None},
           {"past the stop point, allowed", with([](DriftInputs& i) { i.elapsed = 5401, i.allowed = true; }),
            A::EndSilently},
           {"past the stop point, allowed, shown before",
            with([](DriftInputs& i) { i.elapsed = 5401, i.allowed = true, i.shown = true; }), A::EndSilently},
           {"past the stop point, allowed but muted",
            with([](DriftInputs& i) { i.elapsed = 5401, i.allowed = true, i.muted_until = 6000; }), A::None},
           {"past the stop point, not allowed, not shown", with([](DriftInputs& i) { i.elapsed = 5401; }),
            A::ShowPrompt},
           {"past the stop point, not allowed, shown", with([](DriftInputs& i) { i.elapsed = 5401, i.shown = true; }),
            A::None},
           {"the user's ask minutes", with([](DriftInputs& i) { i.elapsed = 600, i.ask_mins = 10; }), A::ShowPrompt},
           {"the user's stop minutes",
            with([](DriftInputs& i) { i.elapsed = 601, i.ask_mins = 5, i.stop_mins = 10, i.allowed = true; }),
            A::EndSilently},
       }) {
    EXPECT_EQ(drift_action(c.in), c.want) << c.what;
  }
}

class FollowDriftTest : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    app_.provide(routines_);
    routines_.follow_drift = follow_drift;
    routines_.publish = [this](App&, bool active, const std::string&, int64_t, bool suppress) {
      publishes_.push_back({active, suppress});
    };
    routines_.notify_phone_end_prompt = [this](App&) { ++phone_notices_; };
    tracker([&](Tracker& t) {
      // One second short of 2800, so the first one-second pass is past the default ask point of
      // 2700; the 120 seconds of drift below supply the evidence.
      t.start_session("Code", 7, add_secs(clock_.now_local(), -2799), "Code");
      t.drift_run_secs = 120;
    });
  }
  void TearDown() override {
    // The flag belongs to the process and not to the fixture: left on, it would let later tests
    // end sessions silently.
    END_EARNED = false;
    PassTest::TearDown();
  }
  struct Published {
    bool active, suppress;
  };
  std::vector<Published> publishes_;
  int phone_notices_ = 0;
};

TEST_F(FollowDriftTest, ShowsThePromptOnceAndExpandsThePopup) {
  pass_after(1);
  ASSERT_TRUE(tracker([](Tracker& t) { return t.end_prompt_at.has_value(); }));
  EXPECT_EQ(shell_.payloads("session-end-prompt"), (std::vector<ordered_json>{{{"active", true}}}));
  EXPECT_EQ(phone_notices_, 1);
  ASSERT_EQ(publishes_.size(), 1u);
  EXPECT_TRUE(publishes_[0].active);
  EXPECT_TRUE(publishes_[0].suppress) << "the phone has had its own notice";
  // The pass runs at 2800 seconds, and 2800 / 60 is cut down to 46 minutes.
  EXPECT_NE(log().find("Drifting after 46 min - asking if it is over"), std::string::npos);
  // The popup is expanded by work posted to the shell, so that queue is run before the event is
  // looked for.
  shell_.run_posted();
  EXPECT_EQ(shell_.payloads("expand").size(), 1u);

  pass_after(1);
  EXPECT_EQ(shell_.payloads("session-end-prompt").size(), 1u) << "the prompt is up: not shown again";
  EXPECT_TRUE(ends_.empty());
}

TEST_F(FollowDriftTest, EndsSilentlyPastTheStopPointOnceEarnedAndAcceptedButNotDuringASleepGap) {
  // A silent end takes both this earned flag and the user's consent in the setting below.
  END_EARNED = true;
  settings([](AppSettings& s) { s.auto_end_learned = true; });
  tracker([](Tracker& t) { t.started_at = add_secs(*t.started_at, -2600); });  // 5400 s of session
  PENDING_SLEEP_SECS = 60;
  pass_after(1);
  EXPECT_TRUE(ends_.empty()) << "a sleep gap is still being accounted";
  // With the gap cleared, the next pass stands at 2799 + 2600 + 2 = 5401 seconds, past the stop
  // point of 5400, and ends the session.
  PENDING_SLEEP_SECS = 0;
  pass_after(1);
  EXPECT_EQ(ends_, std::vector<std::string>{"drifting"});
  EXPECT_NE(log().find("Drifting after 90 min - ending the session"), std::string::npos);
  EXPECT_TRUE(shell_.payloads("session-end-prompt").empty());
}

}  // namespace
}  // namespace zuvra::testing
