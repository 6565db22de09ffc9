// Whole stories of the detection pass with the steps that read the foreground, arm a session and start it.
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "detect/block_page_server.h"
#include "detect/parking.h"
#include "engine/arming.h"
#include "engine/capture.h"
#include "engine/session_end.h"
#include "pass_fixture.h"
#include "platform/notifier.h"
#include "unit/detect/fake_osascript_env.h"

namespace zuvra::testing {
namespace {

class Notices : public Notifier {
 public:
  std::vector<std::string> bodies;
  bool show(std::string_view, std::string_view body) override {
    bodies.emplace_back(body);
    return true;
  }
};

class ArmingStory : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    routines_.capture_tab = capture_tab;
    routines_.classify_activity = classify_activity;
    routines_.follow_drift = count_drift;
    routines_.arming_sample = arming_sample;
    routines_.arming_check = arming_check;
    routines_.do_end_session = do_end_session;
    routines_.do_end_after_long_away = do_end_after_long_away;
    app_.provide(routines_);
    app_.provide<Notifier>(notices_);
    settings([](AppSettings& s) {
      s.ai_classification = false;
      s.productivity_apps = {"code"};
      s.arm_minutes = 2;
    });
  }

  void work() { fg_->window = ActiveWindow{"main.cpp - Code", "Code", "/usr/bin/code", 42}; }
  void other() { fg_->window = ActiveWindow{"Downloads", "Files", "/usr/bin/nautilus", 43}; }

  // Passes a second apart until a session runs; the number of passes made, or 0 when none started within `max`.
  int passes_until_session(int max) {
    for (int i = 1; i <= max; ++i) {
      pass_after(1);
      if (phase() != TrackerPhase::Idle) return i;
    }
    return 0;
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) pass_after(1);
  }
  TrackerPhase phase() { return tracker([](Tracker& t) { return t.phase; }); }
  int64_t worked() {
    return tracker([&](Tracker& t) {
      return t.arming_secs + (t.arming_since ? span_secs(*t.arming_since, clock_.now_local()) : 0);
    });
  }
  std::optional<std::string> row_text(std::string_view column) {
    return app_.state<Storage>().with([&](Storage& db) {
      auto st = db.prepare(fmt::format("SELECT {} FROM sessions ORDER BY id DESC LIMIT 1", column));
      EXPECT_TRUE(st.value().step().value());
      return st.value().is_null(0) ? std::nullopt
                                   : st.value().text_at(0) ? st.value().text_at(0)
                                                           : std::optional(std::to_string(*st.value().int_at(0)));
    });
  }

  Notices notices_;
};

TEST_F(ArmingStory, WorkForTheTargetStartsASessionDatedToTheArmingStartWithTheWorkCredited) {
  work();
  passes(60);  // the window opens at the first pass: 59 s of work so far
  const LocalTime armed = *tracker([](Tracker& t) { return t.arming_started; });
  EXPECT_EQ(worked(), 59);
  EXPECT_NE(log().find("Arming window started - app=\"Code\""), std::string::npos);

  other();
  passes(30);  // something else in front pauses the segment and keeps the window
  EXPECT_EQ(worked(), 60);
  EXPECT_TRUE(tracker([](Tracker& t) { return t.arming_started.has_value(); }));

  work();
  EXPECT_EQ(passes_until_session(200), 61);  // 60 + 60 s of work
  EXPECT_EQ(row_text("start_time"), to_rfc3339(armed));
  tracker([](Tracker& t) {
    EXPECT_EQ(t.elapsed_secs(), 120);  // the work seen, not the window's age of 150 s
    EXPECT_EQ(t.app_secs.at("Code"), 120);
    EXPECT_FALSE(t.arming_started);
  });
  EXPECT_EQ(notices_.bodies, std::vector<std::string>{"2 min of focus detected."});
  EXPECT_TRUE(loop_.sample_window.empty());
  EXPECT_NE(log().find("Session started (finish-line)"), std::string::npos);

  // Going off duty ends it with its reason and its length.
  passes(10);
  settings([&](AppSettings& s) { s.off_until = to_rfc3339(add_secs(clock_.now_local(), 3600)); });
  pass_after(1);
  EXPECT_EQ(phase(), TrackerPhase::Idle);
  EXPECT_EQ(row_text("ended_by"), "off-duty");
  EXPECT_EQ(row_text("duration_seconds"), "131");
}

TEST_F(ArmingStory, AWindowThatGrewTooOldOrThatASleepRanThroughStartsOver) {
  work();
  passes(10);
  other();
  passes(350);  // 2 minutes x 3 = 360 s after the window opened it resets
  EXPECT_TRUE(tracker([](Tracker& t) { return t.arming_started.has_value(); }));
  pass_after(1);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.arming_started.has_value(); }));
  EXPECT_NE(log().find("Arming window expired - reset"), std::string::npos);

  work();
  passes(10);
  PENDING_SLEEP_SECS = 30;
  pass_after(1);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.arming_started.has_value(); }));
}

TEST_F(ArmingStory, AnchoredWorkStartsEarlyOnlyWithTheDefaultTarget) {
  work();
  settings([](AppSettings& s) { s.arm_minutes = 5; });
  EXPECT_EQ(passes_until_session(400), 101);
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 100);
  EXPECT_EQ(notices_.bodies, std::vector<std::string>{"1 min of focus detected."});
}

TEST_F(ArmingStory, NoAnchoredEarlyStartWithAnotherTarget) {
  work();
  settings([](AppSettings& s) { s.arm_minutes = 10; });
  EXPECT_EQ(passes_until_session(700), 601);
}

TEST_F(ArmingStory, ASleepingDisplayIsNeverWorkAndAddsNoSample) {
  work();
  static_cast<FakeDisplaySleep&>(*sources_.display).asleep = true;
  passes(5);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.arming_started.has_value(); }));
  EXPECT_TRUE(loop_.sample_window.empty());
}

// Our own block page, as the extension shows it (served on 127.0.0.1 under its secret), is no site: not a local
// host's work, so it never arms a session, and its secret goes nowhere. A page of another local server is work.
TEST_F(ArmingStory, TheServedBlockPageIsNeverWorkAndKeepsItsSecret) {
  FakeOsascript osascript;
  forget_missing_programs();  // an earlier test may have found no osascript
  const std::optional<std::string> served = served_block_page_prefix();
  ASSERT_TRUE(served);
  auto chrome_shows = [&](const std::string& url) {
    osascript.set_state({{"browsers", {{"Google Chrome", {{"url", url}, {"title", "A page"}}}}}});
    fg_->window = ActiveWindow{"Blocked by Zuvra - Google Chrome", "Google Chrome", "/opt/google/chrome/chrome", 44};
  };
  chrome_shows(*served + "#https://www.youtube.com/watch?v=1");
  passes(5);
  EXPECT_FALSE(values_.is_site);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.arming_started.has_value(); }));
  const std::string secret = served->substr(0, served->rfind('/'));
  tracker([&](Tracker& t) {
    ASSERT_TRUE(t.current_url);
    EXPECT_EQ(t.current_url->find(secret), std::string::npos) << *t.current_url;
    EXPECT_EQ(*t.current_url, placeholder_prefix() + "#https://www.youtube.com/watch?v=1");
  });
  for (const auto& payload : shell_.payloads("fg-changed")) {
    EXPECT_EQ(payload.dump().find(secret), std::string::npos) << payload.dump();
  }

  chrome_shows("http://127.0.0.1:9/notes");  // a local server of the user's: work
  passes(2);
  EXPECT_TRUE(values_.is_site);
  EXPECT_TRUE(tracker([](Tracker& t) { return t.arming_started.has_value(); }));
  stop_block_page_server();
}

TEST_F(ArmingStory, TheForegroundIsRecordedAndAnnouncedWhenItChanges) {
  work();
  passes(3);
  other();
  passes(2);
  fg_->window->title = "Pictures";  // an application's display name is its name: no change to announce
  pass_after(1);
  const auto changes = shell_.payloads("fg-changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (ordered_json{{"app", "Code"}, {"display", "Code"}, {"title", nullptr}, {"url", nullptr},
                                      {"domain", nullptr}}));
  EXPECT_EQ(changes[1]["display"], "Files");
  tracker([](Tracker& t) {
    EXPECT_EQ(t.current_app, "Files");
    EXPECT_FALSE(t.current_url);
  });
}

TEST_F(ArmingStory, AnActiveSessionSamplesTheActivityAndFollowsItsVerdict) {
  work();
  start_session();
  passes(70);
  EXPECT_EQ(loop_.sample_window.size(), 70u);
  EXPECT_EQ(values_.verdict, WindowVerdict::Anchored);
  EXPECT_EQ(values_.pass_key, "code");
  EXPECT_TRUE(tracker([](Tracker& t) { return t.working_verdict; }));
  // A game in front for long enough: the window drifts and the drift run grows by each pass's seconds.
  fg_->window = ActiveWindow{"Steam", "Steam", "/usr/games/steam", 44};
  settings([](AppSettings& s) { s.distraction_apps = {"steam"}; });
  passes(310);
  EXPECT_EQ(values_.verdict, WindowVerdict::Drifting);
  EXPECT_GT(tracker([](Tracker& t) { return t.drift_run_secs; }), 0);
}

TEST_F(ArmingStory, AnAnchoredVerdictWearsTheDriftTotalDownButNotBelowZero) {
  LoopState loop = new_loop_state();
  PassValues v;
  Pass pass{app_, routines_, sources_, loop, v};
  struct Case {
    WindowVerdict verdict;
    int64_t run, total, credit, run_after, total_after;
  } cases[] = {
      {WindowVerdict::Anchored, 40, 3, 5, 0, 0},
      {WindowVerdict::Anchored, 0, 30, 2, 0, 28},
      {WindowVerdict::Drifting, 10, 30, 5, 15, 30},
      {WindowVerdict::Unclear, 10, 30, 5, 0, 30},
  };
  for (const Case& c : cases) {
    tracker([&](Tracker& t) {
      t.drift_run_secs = c.run;
      t.drift_total_secs = c.total;
    });
    v.verdict = c.verdict;
    v.credit = c.credit;
    count_drift(pass);
    EXPECT_EQ(tracker([](Tracker& t) { return std::make_pair(t.drift_run_secs, t.drift_total_secs); }),
              std::make_pair(c.run_after, c.total_after));
  }
}

TEST_F(ArmingStory, FourSecondsIdleIsStillInputFiveIsNot) {
  LoopState loop = new_loop_state();
  PassValues v;
  Pass pass{app_, routines_, sources_, loop, v};
  auto& idle = static_cast<FakeIdle&>(*sources_.idle).idle;
  idle = std::chrono::milliseconds(4999);
  EXPECT_TRUE(input_active(pass));
  idle = std::chrono::seconds(5);
  EXPECT_FALSE(input_active(pass));
  idle.reset();
  EXPECT_TRUE(input_active(pass));
}

TEST_F(ArmingStory, TheUserListsAreReadOncePerChangeOfTheSettings) {
  work();
  start_session();
  passes(20);
  EXPECT_EQ(loop_.lists.builds, 1u);
  settings([](AppSettings& s) { s.productivity_domains = {"github.com"}; });
  passes(20);
  EXPECT_EQ(loop_.lists.builds, 2u);
  EXPECT_TRUE(loop_.lists.work.has_host("github.com"));
  settings([](AppSettings& s) { s.focus_mode = true; });  // the pass's switches are copied with them
  pass_after(1);
  EXPECT_EQ(loop_.lists.builds, 3u);
  EXPECT_TRUE(loop_.lists.focus_mode);
}

}  // namespace
}  // namespace zuvra::testing
