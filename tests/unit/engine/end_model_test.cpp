/*
 * Checks how the usual session length is learned, how the ask and stop points follow from it, and
 * what the user's answers to the end prompt change. Two tables cover the pure calculations. The
 * other tests send commands by name through a dispatcher, on a real database, and compare the
 * tracker, settings, log and events afterwards. The learned length and the earned flag live in
 * process-wide values, which the fixture puts back after each test.
 */
#include "engine/end_model.h"

#include "app/dispatcher.h"
#include "pass_fixture.h"

namespace zuvra::testing {
namespace {

TEST(DriftThresholdsTest, FollowTheTypicalLengthWithinTheirBoundsAndTheUsersOwnMinutes) {
  struct Case {
    int64_t prior;
    std::optional<uint32_t> ask_mins, stop_mins;
    DriftThresholds want;
  };
  // Asking comes at three quarters of the prior and stopping at one and a half times it: 4000
  // gives 3000 and 6000. Asking is held within 1200 to 7200 and stopping within 2700 to 14400, so
  // 600 gives 1200 and 2700 in place of 450 and 900. A prior of zero or less falls back to 2700
  // and 5400. The user's minutes replace one point and leave the other: 10 to ask gives 600, still
  // with 5400.
  for (const Case& c : std::vector<Case>{
           {0, {}, {}, {2700, 5400}},
           {-5, {}, {}, {2700, 5400}},
           {1800, {}, {}, {1350, 2700}},
           {600, {}, {}, {1200, 2700}},
           {30, {}, {}, {1200, 2700}},
           {1200, {}, {}, {1200, 2700}},
           {4000, {}, {}, {3000, 6000}},
           {12000, {}, {}, {7200, 14400}},
           {20000, {}, {}, {7200, 14400}},
           {0, 10, {}, {600, 5400}},
           {0, {}, 60, {2700, 3600}},
       }) {
    EXPECT_EQ(drift_thresholds(c.prior, c.ask_mins, c.stop_mins), c.want) << "prior " << c.prior;
  }
}

TEST(EndEarnedTest, NeedsFourAnswersTheNewestDoneAndThreeQuartersDone) {
  const bool Y = true, N = false;
  struct Case {
    std::vector<bool> answers;  // newest first
    bool want;
  };
  // Three of four is exactly three quarters and passes, as does six of eight, while five of eight
  // fails. Seven of eight fails too when the newest answer is the one that was not done.
  for (const Case& c : std::vector<Case>{
           {{}, false},
           {{Y, Y, Y}, false},
           {{Y, Y, Y, N}, true},
           {{N, Y, Y, Y, Y, Y, Y, Y}, false},
           {{Y, Y, N, Y, Y, N, Y, Y}, true},
           {{Y, Y, N, Y, N, N, Y, Y}, false},
       }) {
    EXPECT_EQ(end_earned_from(c.answers), c.want) << ::testing::PrintToString(c.answers);
  }
}

class EndModelTest : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    app_.provide(routines_);
    routines_.publish = [this](App&, bool active, const std::string&, int64_t, bool suppress) {
      publishes_.push_back({active, suppress});
    };
    // Registers the commands under test, so call() reaches them by name and with JSON arguments.
    register_end_model_commands(commands_);
  }
  // These four values outlive the fixture; a prior or phone drift left behind would shift the
  // thresholds and evidence of later tests.
  void TearDown() override {
    SESSION_PRIOR_SECS = 0;
    END_EARNED = false;
    PHONE_DRIFT_SINCE = 0;
    PHONE_DRIFT_ANSWERED_AT = 0;
    PassTest::TearDown();
  }

  // Every row has the same start and end, an hour apart, and only the stored duration differs. The
  // medians expected below therefore show that duration_seconds is what counts.
  void add_session(int64_t secs, const char* ended_by) {
    app_.state<Storage>().with([&](Storage& db) {
      ASSERT_TRUE(db.run("INSERT INTO sessions (start_time, end_time, duration_seconds, ended_by) VALUES "
                         "('2025-03-01T09:00:00+01:00', '2025-03-01T10:00:00+01:00', ?1, ?2)",
                         secs, std::string(ended_by)));
    });
  }
  // Answers are inserted oldest first, so the last element is the newest answer, the reverse of
  // the order in the table above.
  void add_answers(std::vector<bool> oldest_first) {
    app_.state<Storage>().with([&](Storage& db) {
      for (bool a : oldest_first) ASSERT_TRUE(db.record_end_prompt_answer(std::nullopt, 3000, 60, a));
    });
  }
  // An unregistered name or a refused command fails the test with its name and answer, but the
  // test runs on with whatever value came back.
  ordered_json call(const std::string& name, json args) {
    auto answer = commands_.dispatch(app_, name, args);
    EXPECT_TRUE(answer && answer->ok) << name << ": " << (answer ? answer->value.dump() : "not registered");
    return answer ? answer->value : ordered_json();
  }
  // A session that has run `elapsed` seconds with a distraction in front.
  void drifting_session(int64_t elapsed) {
    tracker([&](Tracker& t) {
      t.start_session("Code", 7, add_secs(clock_.now_local(), -elapsed), "Code");
      t.current_app = "Firefox";
      t.current_url = "https://www.youtube.com/watch?v=1";
    });
  }

  Dispatcher commands_;
  struct Published {
    bool active, suppress;
  };
  std::vector<Published> publishes_;
};

TEST_F(EndModelTest, TypicalLengthIsTheUsersOwnElseTheMedianOfQualifyingSessions) {
  // These four qualify by their ending and by lasting more than 300 seconds. The three sessions
  // after them would lift the count past the minimum of five if they were wrongly let in.
  for (int64_t secs : {400, 500, 600, 700}) add_session(secs, "manual");
  add_session(300, "manual");    // not above 300 s
  add_session(5000, "away");     // not ended by the user or the drift rule
  add_session(6000, "quit");
  refresh_end_model(app_);
  EXPECT_EQ(SESSION_PRIOR_SECS.load(), 0) << "four qualifying sessions are not enough";

  // The fifth qualifying session gives 400, 500, 600, 700 and 800, whose middle is 600.
  add_session(800, "drifting");
  refresh_end_model(app_);
  EXPECT_EQ(SESSION_PRIOR_SECS.load(), 600);
  // An "iphone" ending qualifies as well. With six lengths the middle falls between 600 and 700,
  // and the upper one is taken.
  add_session(900, "iphone");
  refresh_end_model(app_);
  EXPECT_EQ(SESSION_PRIOR_SECS.load(), 700) << "the upper middle of six";

  call("set_typical_session_mins", {{"mins", 90}});
  EXPECT_EQ(SESSION_PRIOR_SECS.load(), 5400) << "the user's length wins over history";
  // Null, zero and anything above 1440 all mean automatic. A valid length is set before each of
  // them, so the return to the learned 700 can't be a leftover from the round before.
  for (const json& automatic : {json(nullptr), json(0), json(1441)}) {
    call("set_typical_session_mins", {{"mins", 1440}});
    call("set_typical_session_mins", {{"mins", automatic}});
    EXPECT_EQ(settings([](AppSettings& s) { return s.typical_session_mins; }), std::nullopt) << automatic;
    EXPECT_EQ(SESSION_PRIOR_SECS.load(), 700);
  }
  call("set_typical_session_mins", {{"mins", 1440}});
  EXPECT_EQ(app_.state<Storage>().with([](Storage& db) { return db.get_setting("typical_session_mins").value(); }), std::optional<std::string>("1440"));
}

TEST_F(EndModelTest, EndOverridesAreClampedStoredAndLogged) {
  // Minutes are held within 5 to 480: 3 is raised to 5, and 1000 below is lowered to 480.
  call("set_end_override", {{"which", "ask"}, {"minutes", 3}});
  call("set_end_override", {{"which", "stop"}, {"minutes", 1000}});
  EXPECT_EQ(settings([](AppSettings& s) { return s.end_ask_mins; }), 5u);
  EXPECT_EQ(settings([](AppSettings& s) { return s.end_stop_mins; }), 480u);
  EXPECT_EQ(shell_.payloads("settings-changed").size(), 2u);

  // Zero doesn't go through the lower bound of 5; it removes the override and hands the ask point
  // back to the learned length.
  call("set_end_override", {{"which", "ask"}, {"minutes", 0}});
  EXPECT_EQ(settings([](AppSettings& s) { return s.end_ask_mins; }), std::nullopt);
  EXPECT_EQ(app_.state<Storage>().with([](Storage& db) { return db.get_setting("end_ask_mins").value(); }), std::optional<std::string>(""));
  EXPECT_NE(log().find("end_ask_mins -> learned"), std::string::npos);
  EXPECT_NE(log().find("end_stop_mins -> 480 min"), std::string::npos);

  // An unknown name is answered without an error, yet changes no setting and sends no event: the
  // count stays at three.
  call("set_end_override", {{"which", "Ask"}, {"minutes", 30}});
  EXPECT_EQ(settings([](AppSettings& s) { return s.end_ask_mins; }), std::nullopt) << "the name is exact";
  EXPECT_EQ(shell_.payloads("settings-changed").size(), 3u);
}

TEST_F(EndModelTest, StillWorkingMutesThePromptRecordsTheAnswerAndPublishesWithoutANotice) {
  drifting_session(3000);
  tracker([&](Tracker& t) {
    t.end_prompt_at = clock_.now_local();
    t.drift_run_secs = 240;
    t.drift_total_secs = 400;
  });
  // A phone drift is left running so that the answer has something to clear; the time of the
  // answer is kept separately.
  PHONE_DRIFT_SINCE = clock_.now_unix() - 100;
  call("resolve_end_prompt", {{"end", false}});

  tracker([&](Tracker& t) {
    EXPECT_FALSE(t.end_prompt_at);
    // Muting counts session seconds, not clock time: 3000 elapsed plus 20 minutes, 1200 seconds,
    // is 4200.
    EXPECT_EQ(t.end_prompt_muted_until, 4200);
    EXPECT_EQ(t.drift_run_secs, 0);
    EXPECT_EQ(t.drift_total_secs, 0);
  });
  EXPECT_EQ(PHONE_DRIFT_SINCE.load(), 0);
  EXPECT_EQ(PHONE_DRIFT_ANSWERED_AT.load(), clock_.now_unix());
  EXPECT_EQ(app_.state<Storage>().with([](Storage& db) { return db.end_prompt_answers(8); }),
            std::vector<bool>{false});
  ASSERT_EQ(shell_.payloads("session-end-prompt").size(), 1u);
  EXPECT_EQ(shell_.payloads("session-end-prompt")[0], (ordered_json{{"active", false}}));
  ASSERT_EQ(publishes_.size(), 1u);
  EXPECT_TRUE(publishes_[0].active);
  EXPECT_TRUE(publishes_[0].suppress);
  EXPECT_NE(log().find("Still working - end prompt muted for 20 min of session time"), std::string::npos);

  // No prompt is pending any more: a second answer does nothing.
  call("resolve_end_prompt", {{"end", true}});
  EXPECT_TRUE(ends_.empty());
  EXPECT_EQ(shell_.payloads("session-end-prompt").size(), 1u);
}

TEST_F(EndModelTest, DoneEndsTheSessionAndEnoughDoneAnswersEarnTheSilentEnd) {
  // Three done answers are one short of the four needed, so the one given below is what tips the
  // flag.
  add_answers({true, true, true});
  drifting_session(3000);
  // An answer only counts while a prompt is pending, so one is put up by hand.
  tracker([&](Tracker& t) { t.end_prompt_at = clock_.now_local(); });
  EXPECT_FALSE(END_EARNED.load());
  call("resolve_end_prompt", {{"end", true}});
  EXPECT_EQ(ends_, std::vector<std::string>{"drifting"});
  EXPECT_TRUE(END_EARNED.load()) << "the fourth done answer counts at once";
  EXPECT_FALSE(silent_end_allowed(app_)) << "not before the user accepts the offer";
  call("resolve_auto_end_offer", {{"accept", true}});
  EXPECT_TRUE(silent_end_allowed(app_));
  call("set_auto_end_learned", {{"enabled", false}});
  EXPECT_FALSE(silent_end_allowed(app_));
  EXPECT_NE(log().find("Auto-end declined - Zuvra keeps asking"), std::string::npos);
}

TEST_F(EndModelTest, FinishingNowOnlyPastTheStopPointWithAnOpenStreakAndNothingHoldingIt) {
  // The flag, the consent and a 60-minute stop point meet every standing condition, so each
  // refusal below has a single cause.
  END_EARNED = true;
  settings([](AppSettings& s) {
    s.auto_end_learned = true;
    s.end_stop_mins = 60;
  });
  drifting_session(3599);
  EXPECT_FALSE(finishing_now(app_, true, true)) << "before the stop threshold";
  // This second brings the session to 3600, and the stop point itself already counts as reached.
  clock_.advance_secs(1);
  EXPECT_TRUE(finishing_now(app_, true, true));
  EXPECT_FALSE(finishing_now(app_, false, true)) << "only a candidate, no streak";
  EXPECT_FALSE(finishing_now(app_, true, false));

  // Each hold below is cleared before the next one is set; otherwise a refusal could come from the
  // one before it.
  const LocalTime later = add_secs(clock_.now_local(), 60);
  tracker([&](Tracker& t) { t.snoozed_until["youtube.com"] = later; });
  EXPECT_FALSE(finishing_now(app_, true, true)) << "a block-page snooze is running";
  tracker([&](Tracker& t) {
    t.snoozed_until.clear();
    t.temp_allows["youtube.com"] = later;
  });
  EXPECT_FALSE(finishing_now(app_, true, true)) << "a temporary allow is running";
  tracker([&](Tracker& t) {
    t.temp_allows.clear();
    // One second beyond the current session time is enough for the mute to hold.
    t.end_prompt_muted_until = t.elapsed_secs() + 1;
  });
  EXPECT_FALSE(finishing_now(app_, true, true)) << "muted by a still-working answer";
  tracker([&](Tracker& t) {
    t.end_prompt_muted_until = 0;
    t.paused = true;
  });
  EXPECT_FALSE(finishing_now(app_, true, true));
  tracker([&](Tracker& t) { t.paused = false; });
  settings([](AppSettings& s) { s.auto_end_learned = false; });
  EXPECT_FALSE(finishing_now(app_, true, true)) << "the user declined";
}

}  // namespace
}  // namespace zuvra::testing
