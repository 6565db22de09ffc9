/*
 * Runs single detection passes against a fake clock, with most steps replaced by recorders, to pin
 * down what the pass itself decides: how much time it credits, when a gap is sleep, whether the
 * user is off duty or gated, and which steps follow in which order. A test arranges the tracker,
 * the settings and the pending sleep, calls pass_after to move the clock and run a pass, then
 * reads the pass's values and the recorded steps. Pending sleep is global, and ends and absences
 * pile up over passes, so tests with tables of cases reset what the next case would inherit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/time_text.h"
#include "pass_fixture.h"

namespace zuvra::testing {
namespace {

using Steps = std::vector<std::string>;

// The raw difference is kept in dt, even when negative, while the credit is held between 1 and 5
// seconds. One second of a gap is the normal distance between passes, so 47 s gives a gap of 46
// and counts as sleep, while 46 s gives 45 and does not. In a pause the gap is logged but not
// added.
TEST_F(PassTest, TimeBetweenPassesGivesTheCreditAndCountsLongGapsAsSleep) {
  struct Case {
    int64_t secs;
    bool paused;
    int64_t dt;
    int64_t credit;
    int64_t pending;  // PENDING_SLEEP_SECS afterwards (from 0)
    std::string line;
  };
  const std::vector<Case> cases = {
      {1, false, 1, 1, 0, ""},
      {0, false, 0, 1, 0, ""},
      {-30, false, -30, 1, 0, ""},  // the clock went back
      {2, false, 2, 2, 0, ""},
      {4, false, 4, 4, 0, ""},
      {5, false, 5, 5, 0, ""},
      {46, false, 46, 5, 0, ""},
      {47, false, 47, 5, 46, "Sleep detected - gap~46s"},
      {600, false, 600, 5, 599, "Sleep detected - gap~599s"},
      {600, true, 600, 5, 0, "Gap~599s during pause - not counted as sleep"},
  };
  start_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    // Gaps add to what is already pending, so each case has to begin from zero.
    PENDING_SLEEP_SECS = 0;
    tracker([&](Tracker& t) { t.paused = c.paused; });
    // The log keeps growing; remembering its length lets the case look only at what its own pass
    // wrote.
    const std::string before = log();
    pass_after(c.secs);
    EXPECT_EQ(values_.dt, c.dt);
    EXPECT_EQ(values_.credit, c.credit);
    EXPECT_EQ(PENDING_SLEEP_SECS.load(), c.pending);
    const std::string added = log().substr(before.size());
    if (c.line.empty()) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find("] [Zuvra] " + c.line + "\n"), std::string::npos) << added;
    }
  }
}

TEST_F(PassTest, SleepGapsAddUpUntilTheyAreAccountedFor) {
  PENDING_SLEEP_SECS = 30;
  pass_after(100);
  // 30 s were pending and the 100 s pass adds a gap of 99.
  EXPECT_EQ(PENDING_SLEEP_SECS.load(), 129);
}

TEST_F(PassTest, AnOffDutyWindowThatHasPassedOrCannotBeReadIsCleared) {
  struct Case {
    std::string off_until;
    bool cleared;
    bool off_duty;
  };
  // Fixed before the loop, so that all cases are placed around the same instant, down to the one
  // that equals it.
  const LocalTime now_then = add_secs(clock_.now_local(), 1);  // the next pass's time
  const std::vector<Case> cases = {
      {to_rfc3339(add_secs(now_then, -60)), true, false},
      {to_rfc3339(now_then), true, false},  // not after the pass's time
      {"tomorrow at nine", true, false},
      {to_rfc3339(add_secs(now_then, 3600)), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off_until);
    // Back to one second before now_then: pass_after(1) then lands on it exactly, which the case
    // of an equal time needs.
    clock_.set(add_secs(now_then, -1));
    loop_ = new_loop_state();
    settings([&](AppSettings& s) { s.off_until = c.off_until; });
    // The value is put both in memory and in storage, because clearing has to reach both; a row
    // left behind would differ from the settings.
    app_.state<Storage>().with([&](Storage& db) { ASSERT_TRUE(db.set_setting("off_until", c.off_until).ok()); });
    const std::string before = log();
    pass_after(1);
    const std::string kept = c.cleared ? "" : c.off_until;
    EXPECT_EQ(settings([](AppSettings& s) { return s.off_until; }), kept);
    const auto row = app_.state<Storage>().with([](Storage& db) { return db.get_setting("off_until"); });
    ASSERT_TRUE(row.ok());
    // The expected optional holds a text in either case, so a row that had been deleted instead of
    // overwritten would fail here.
    EXPECT_EQ(row.value(), std::optional<std::string>(kept));
    const bool logged = log().substr(before.size()).find("Off-duty window ended - back to watching") != std::string::npos;
    EXPECT_EQ(logged, c.cleared);
    EXPECT_EQ(values_.off_duty, c.off_duty);
    EXPECT_EQ(values_.gated, c.off_duty);
  }
}

// With sleep pending and no pause, the session ends where the sleep began; with none pending, or
// in a pause, it ends as "off-duty" at once. The pending sleep is used up in all three cases.
TEST_F(PassTest, QuietHoursEndTheSessionAtTheSleepWhenSleepIsPending) {
  struct Case {
    int64_t pending;
    bool paused;
    bool away;  // ended where the sleep began; else "off-duty"
  };
  const std::vector<Case> cases = {{120, false, true}, {0, false, false}, {120, true, false}};
  settings([](AppSettings& s) {
    s.quiet_hours_enabled = true;
    s.quiet_start = "09:30";  // the clock reads 10:00
    s.quiet_end = "18:00";
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    // Both lists gather calls over several passes, so they are emptied before the case counts its
    // own.
    ends_.clear();
    away_.clear();
    start_session();
    tracker([&](Tracker& t) { t.paused = c.paused; });
    PENDING_SLEEP_SECS = c.pending;
    pass_after(1);
    EXPECT_TRUE(values_.off_duty);
    if (c.away) {
      ASSERT_EQ(away_.size(), 1u);
      // The start of the sleep is the pass's time less the 120 s pending.
      EXPECT_EQ(away_[0], add_secs(clock_.now_local(), -120));
      EXPECT_TRUE(ends_.empty());
    } else {
      EXPECT_EQ(ends_, Steps{"off-duty"});
      EXPECT_TRUE(away_.empty());
    }
    EXPECT_EQ(PENDING_SLEEP_SECS.load(), 0);
    // A fresh tracker keeps this case's session and pause out of the next one, and leaves no
    // session for the last check.
    tracker([](Tracker& t) { t = Tracker{}; });
  }
  // Quiet hours with no session end nothing.
  ends_.clear();
  away_.clear();
  pass_after(1);
  EXPECT_TRUE(values_.off_duty);
  EXPECT_TRUE(ends_.empty());
  EXPECT_TRUE(away_.empty());
}

// A pass is gated unless the user is both signed in and onboarded. A gated pass wipes the arming
// window and leaves out the session steps, but the ceiling, the reminder and the tray still get
// their turn.
TEST_F(PassTest, TheGateKeepsTheArmingWindowResetAndSkipsTheSessionSteps) {
  struct Case {
    bool signed_in;
    bool onboarded;
    bool gated;
  };
  const std::vector<Case> cases = {{true, true, false}, {false, true, true}, {true, false, true}, {false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.signed_in << c.onboarded);
    app_.state<AccountState>().with([&](AccountState& a) { a.signed_in = c.signed_in; });
    settings([&](AppSettings& s) { s.onboarding_complete = c.onboarded; });
    // A half-filled window is set up anew for each case, since a gated pass before it has wiped
    // the last one.
    tracker([&](Tracker& t) {
      t.arming_started = clock_.now_local();
      t.arming_since = clock_.now_local();
      t.arming_secs = 90;
      t.trigger_app = "Code";
    });
    pass_after(1);
    EXPECT_EQ(values_.signed_in, c.signed_in);
    EXPECT_EQ(values_.gated, c.gated);
    EXPECT_EQ(values_.skip_rest, c.gated);
    // All four fields must be cleared together: seconds or an app left over would be carried into
    // the next window.
    const bool reset = tracker([](Tracker& t) {
      return !t.arming_started && !t.arming_since && t.arming_secs == 0 && t.trigger_app.empty();
    });
    EXPECT_EQ(reset, c.gated);
    if (c.gated) {
      EXPECT_EQ(steps_, (Steps{"ceiling", "reminder", "tray"}));
    } else {
      EXPECT_EQ(steps_, (Steps{"ceiling", "reminder", "auto_break", "tab", "arming_sample", "arming_check", "tray"}));
    }
  }
}

TEST_F(PassTest, StepsFollowTheSessionStateInPassOrder) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Steps steps;
  };
  // The full order for a running session. The recorders do no work, so the list shows the pass's
  // own choice of steps.
  const Steps active = {"ceiling", "reminder", "auto_break", "tab",    "classify", "drift",
                        "passes",  "key",      "decide",     "events", "arming_check", "tray"};
  const std::vector<Case> cases = {
      {"no session", [] {}, {"ceiling", "reminder", "auto_break", "tab", "arming_sample", "arming_check", "tray"}},
      {"active session", [&] { start_session(); }, active},
      {"paused session",
       [&] {
         start_session();
         tracker([](Tracker& t) { t.paused = true; });
       },
       {"ceiling", "pause", "reminder", "tray"}},
      {"enforced break",
       [&] {
         start_session();
         // The lock cuts the pass short as a pause does, with its own step in place of the pause
         // step; the tray is still updated at the end.
         tracker([](Tracker& t) { t.break_lock = true; });
       },
       {"ceiling", "break_lock", "reminder", "tray"}},
      {"automatic break",
       [&] {
         start_session();
         // Unlike a pause, an automatic break lets the pass go on to read the tab, but nothing is
         // classified or sampled.
         tracker([&](Tracker& t) { t.enter_break("sleep", clock_.now_local()); });
       },
       {"ceiling", "reminder", "auto_break", "tab", "arming_check", "tray"}},
      {"the program itself in front",
       [&] {
         start_session();
         // The name is matched whole and without regard to case: "ZUVRA" is the program itself,
         // "Zuvra Helper" in the next case is not.
         fg_->window->app_name = "ZUVRA";
       },
       {"ceiling", "reminder", "auto_break", "arming_check", "tray"}},
      {"a name that only starts with the product word", [&] { fg_->window->app_name = "Zuvra Helper"; },
       {"ceiling", "reminder", "auto_break", "tab", "arming_sample", "arming_check", "tray"}},
      {"nothing in front",
       [&] {
         start_session();
         fg_->window = ActiveWindow{};
       },
       {"ceiling", "reminder", "auto_break", "arming_check", "tray"}},
      {"the session ends while it is classified",
       [&] {
         start_session();
         // Ends the session from inside a step. The drift step is then left out, the steps from
         // "passes" to "events" still run, and arming_sample comes in because no session is
         // running any more.
         routines_.classify_activity = [this](Pass& p) {
           steps_.push_back("classify");
           p.loop.session_passes.insert("youtube.com");
           tracker([](Tracker& t) { t.end_session("drifting"); });
         };
       },
       {"ceiling", "reminder", "auto_break", "tab", "classify", "passes", "key", "decide", "events", "arming_sample",
        "arming_check", "tray"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker([](Tracker& t) { t = Tracker{}; });
    fg_->window = ActiveWindow{"main.cpp - Code", "Code", "/usr/bin/code", 42};
    loop_ = new_loop_state();
    loop_.session_passes = {"reddit.com"};
    c.arrange();
    pass_after(1);
    EXPECT_EQ(steps_, c.steps);
    // A case may have replaced this routine, so the plain recorder is put back for the next one.
    record(routines_.classify_activity, "classify");
  }
  // The loop state is made anew for each case, so this speaks of the last one: both "reddit.com"
  // and the entry added during the pass are gone.
  EXPECT_TRUE(loop_.session_passes.empty());  // cleared when the session ended mid-pass
}

// Passes 5 and 10 do the accounting. Passes 11 to 15 run paused and skip the rest, so the
// fifteenth does none although its number is due.
TEST_F(PassTest, SleepAccountingRunsEveryFifthPassUnlessTheRestIsSkipped) {
  start_session();
  std::vector<uint64_t> accounted;
  routines_.sleep_accounting = [&](Pass& p) { accounted.push_back(p.loop.pass_count); };
  for (int i = 0; i < 10; ++i) pass_after(1);
  tracker([](Tracker& t) { t.paused = true; });
  for (int i = 0; i < 5; ++i) pass_after(1);
  EXPECT_EQ(accounted, (std::vector<uint64_t>{5, 10}));
}

TEST_F(PassTest, TheTokenIsRefreshedEveryEighteenHundredPassesWhateverTheGate) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint64_t> refreshed;
  std::atomic<uint64_t> pass_now{0};
  // Called on another thread, hence the lock around the list and the atomic pass number.
  routines_.refresh_session_on_launch = [&](App&) {
    std::lock_guard<std::mutex> l(m);
    refreshed.push_back(pass_now.load());
    cv.notify_all();
  };
  app_.state<AccountState>().with([](AccountState& a) { a.signed_in = false; });
  for (int i = 0; i < 3600; ++i) {
    // The pass raises the count itself, so the number it will have is set beforehand for the
    // refresh to read.
    pass_now = loop_.pass_count + 1;
    pass_after(1);
    if (loop_.pass_count % 1800 == 0) {
      // Each refresh runs on a thread of its own: wait for it before the next pass.
      std::unique_lock<std::mutex> l(m);
      // One refresh is due by pass 1800 and two by pass 3600. Without the wait, pass_now could
      // move on before the thread had read it; after 30 s without a refresh the test fails.
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return refreshed.size() == loop_.pass_count / 1800; }));
    }
  }
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(refreshed, (std::vector<uint64_t>{1800, 3600}));
}

TEST_F(PassTest, ForegroundAndStartOfPassValuesAreTakenOnce) {
  settings([](AppSettings& s) { s.ai_classification = false; });
  pass_after(1);
  EXPECT_EQ(values_.fg.app, "Code");
  EXPECT_EQ(values_.fg.pid, 42u);
  EXPECT_FALSE(values_.is_self);
  EXPECT_FALSE(values_.ai_enabled);
  EXPECT_EQ(values_.now, clock_.now_local());
  // An unset choice counts as switched on; only an explicit false, as in the first pass, turns it
  // off.
  settings([](AppSettings& s) { s.ai_classification.reset(); });
  pass_after(1);
  EXPECT_TRUE(values_.ai_enabled);
}

}  // namespace
}  // namespace zuvra::testing
