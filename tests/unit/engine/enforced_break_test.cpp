// The enforced break end to end inside the engine: two of the test's own applications with windows on a private X
// server are frozen, listed in the recovery file before the first stop, and thawed by every way the lock ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/time_text.h"
#include "detect/break_recovery.h"
#include "detect/suspendable.h"
#include "engine/enforced_break.h"
#include "engine/process_values.h"
#include "engine/session_end.h"
#include "fakes/xvfb/xvfb.h"
#include "platform/headless_shell.h"
#include "session/shared_states.h"
#include "storage/storage.h"
#include "support/temp_dir.h"
#include "support/test_apps.h"

namespace zuvra::testing {
namespace {

// Runs real processes against a real X server, with only the time scripted. Waits on a process
// stopping or resuming therefore take real time, while the 300-second lock passes by moving the
// clock.
class EnforcedBreakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp before any state is registered, yet TearDown still runs, which is why
    // it first asks whether the tracker exists.
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    // The log goes to the test's own directory, where log() reads it back.
    set_log_dir(dir_.path());
    auto opened = Storage::open(dir_ / "zuvra.db");
    ASSERT_TRUE(opened.ok());
    register_session_states(app_, std::move(opened).value(), AppSettings{});
    shell_.set_page_sink([this](std::string_view event, const ordered_json& payload) {
      events_.push_back(std::string(event) + " " + payload.dump());
    });
    // Its label lacks the overlay prefix, so overlays() doesn't count it.
    shell_.create_window(WindowOptions{.label = "popup"});

    ASSERT_TRUE(xvfb_.start());
    desktop_ = std::make_unique<XDesktop>(xvfb_.display());
    ASSERT_TRUE(desktop_->ok());
    std::vector<xcb_window_t> clients;
    for (const TestApp* a : {&editor_, &notes_}) {
      const xcb_window_t w = desktop_->create_window();
      // The test creates the windows itself, so each is tied to its application by process id;
      // this property is the link from a listed window to the process to freeze.
      desktop_->set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(a->pid()));
      desktop_->set_class(w, a->exe().filename(), a->exe().filename());
      clients.push_back(w);
    }
    // The test publishes the window list itself, editor first. The recovery file and the tracker
    // are expected to hold the two in that order.
    desktop_->set_client_list(clients);
    app_.provide(std::make_shared<BreakLockConfig>(
        BreakLockConfig{xvfb_.display(), write_fake_pactl(dir_.path(), {}).string(), GUARDIAN_PROGRAM}));
  }

  void TearDown() override {
    // Ends a lock that the test left running, so its applications are not left stopped. A poisoned
    // tracker is passed over, since the lock's state can't be read through it.
    if (app_.try_state<Tracker>() != nullptr && !app_.state<Tracker>().poisoned()) end_break_lock(app_, 0);
    reset_log_for_tests();
    PENDING_SLEEP_SECS = 0;
  }

  template <class F>
  auto tracker(F&& f) {
    return app_.state<Tracker>().with(std::forward<F>(f));
  }
  // An active session with its row, started `secs_ago`.
  int64_t start_session(int64_t secs_ago = 300) {
    // Row and tracker get the same start, so the stored session and the running one agree.
    const LocalTime start = add_secs(clock_.now_local(), -secs_ago);
    const int64_t id = app_.state<Storage>().with([&](Storage& db) {
      return db.insert("INSERT INTO sessions (start_time) VALUES (?1)", to_rfc3339(start)).value();
    });
    tracker([&](Tracker& t) { t.start_session("Code", id, start, "Code"); });
    return id;
  }

  std::string log() const { return read_file(dir_ / "zuvra.log").value_or(""); }
  bool logged(const std::string& line) const { return log().find("] [Zuvra] " + line + "\n") != std::string::npos; }
  std::filesystem::path recovery() const { return dir_ / "break_suspended.json"; }
  std::vector<std::string> overlays() const {
    std::vector<std::string> out;
    for (const auto& l : shell_.window_labels()) {
      if (l.starts_with("break-overlay")) out.push_back(l);
    }
    return out;
  }
  // Counts enforced breaks, each of which leaves one row; -1 would mean the count could not be
  // read.
  int64_t break_rows() {
    return app_.state<Storage>().with([](Storage& db) {
      auto st = db.prepare("SELECT count(*) FROM break_enforcement");
      (void)st.value().step();
      return st.value().int_at(0).value_or(-1);
    });
  }

  // Declaration order matters: the shell and both applications take this directory's path when
  // built, so it comes first and is destroyed last.
  TempDir dir_;
  ScriptedClock clock_{local_time(2025, 3, 3, 10, 0, 0, 60)};
  // Puts the scripted clock in place of the real one for as long as the fixture lives; it has to
  // follow the clock it refers to.
  ClockOverride clock_override_{clock_};
  HeadlessShell shell_{{dir_.path()}};
  App app_{shell_};
  std::vector<std::string> events_;
  XvfbServer xvfb_;
  std::unique_ptr<XDesktop> desktop_;
  TestApp editor_{dir_.path(), "editor"};
  TestApp notes_{dir_.path(), "notes"};
};

TEST_F(EnforcedBreakTest, TakeFreezesWithTheFileWrittenFirstAndTheDeadlineThawsEverything) {
  // Starts 2700 seconds in, so the session stands at exactly 3000 when the 300-second lock runs
  // out.
  const int64_t id = start_session(3000 - 300);
  tracker([&](Tracker& t) {
    // Two snoozes and a reminder from a minute ago are set so that the break's row has values to
    // show, and the end of the lock has something to reset.
    t.break_snooze_count = 2;
    t.break_reminder_at = add_secs(clock_.now_local(), -60);
  });
  take_break(app_);

  // Both applications stopped, the file lists them with their start times, and the lock runs for 300 s.
  EXPECT_TRUE(editor_.becomes_stopped(true));
  EXPECT_TRUE(notes_.becomes_stopped(true));
  EXPECT_EQ(read_file(recovery()), recovery_text({editor_.ref(), notes_.ref()}));
  EXPECT_EQ(tracker([](Tracker& t) { return t.suspended_pids; }), (std::vector<ProcessRef>{editor_.ref(), notes_.ref()}));
  EXPECT_EQ(get_break_remaining(app_), 300);
  EXPECT_TRUE(logged("Enforced break STARTED (5 min lock)"));
  EXPECT_TRUE(events_.empty());
  app_.state<Storage>().with([&](Storage& db) {
    auto st = db.prepare("SELECT session_id, trigger_time, snooze_count, break_taken FROM break_enforcement");
    ASSERT_TRUE(st.value().step().value());
    EXPECT_EQ(st.value().int_at(0), id);
    EXPECT_EQ(st.value().text_at(1), to_rfc3339(add_secs(clock_.now_local(), -60)));
    EXPECT_EQ(st.value().int_at(2), 2);
    EXPECT_EQ(st.value().int_at(3), 1);
  });
  // The overlays are created by work queued on the shell, so none can be expected before it has
  // run.
  shell_.run_pending();
  EXPECT_EQ(overlays(), std::vector<std::string>{"break-overlay-0"});

  // A second take while the lock runs does nothing.
  take_break(app_);
  EXPECT_EQ(break_rows(), 1);

  // The session's seconds go on through the lock.
  clock_.advance_secs(299);
  EXPECT_EQ(get_break_remaining(app_), 1);
  EXPECT_EQ(tracker([](Tracker& t) { return t.elapsed_secs(); }), 2999);
  clock_.advance_secs(1);

  // The deadline, seen by the detection pass with 120 s of sleep not yet accounted.
  PENDING_SLEEP_SECS = 120;
  // A bare pass is enough, because ending an expired lock needs no routine, source or pass value
  // set up beforehand.
  Routines routines;
  DesktopSources sources;
  LoopState loop;
  PassValues values;
  Pass pass{app_, routines, sources, loop, values};
  end_expired_break_lock(pass);
  EXPECT_TRUE(editor_.becomes_stopped(false));
  EXPECT_TRUE(notes_.becomes_stopped(false));
  EXPECT_FALSE(std::filesystem::exists(recovery()));
  tracker([](Tracker& t) {
    EXPECT_FALSE(t.break_lock);
    EXPECT_FALSE(t.break_lock_until);
    EXPECT_TRUE(t.suspended_pids.empty());
    // The session stands at 3000 seconds, of which 120 are sleep still to be taken off, so the
    // next reminder counts from 2880.
    EXPECT_EQ(t.break_reminder_base, 2880);
    EXPECT_EQ(t.break_snooze_count, 0u);
    EXPECT_FALSE(t.break_reminder_at);
  });
  shell_.run_pending();
  EXPECT_TRUE(overlays().empty());
  EXPECT_EQ(events_, std::vector<std::string>{R"(break-enforced {"active":false})"});
  EXPECT_TRUE(logged("Enforced break ENDED - apps resumed, session continues"));
  EXPECT_EQ(get_break_remaining(app_), 0);
}

TEST_F(EnforcedBreakTest, NothingWithoutAnActiveSession) {
  // Three calls have to be refused, one without a session and two during the automatic break; the
  // checks after them cover all three together.
  take_break(app_);  // no session
  start_session();
  tracker([](Tracker& t) { t.phase = TrackerPhase::OnBreak; });  // an automatic break
  take_break(app_);
  snooze_break(app_);
  EXPECT_EQ(break_rows(), 0);
  EXPECT_FALSE(editor_.stopped());
  EXPECT_FALSE(std::filesystem::exists(recovery()));
  EXPECT_EQ(log().find("Enforced break"), std::string::npos);
  EXPECT_EQ(log().find("snoozed"), std::string::npos);
  EXPECT_EQ(get_break_remaining(app_), 0);
}

TEST_F(EnforcedBreakTest, SnoozesCountAndMoveTheReminder) {
  start_session();
  for (uint32_t n : {1u, 2u, 3u}) {
    // The reminder is put up again in each round, because every snooze takes it down.
    tracker([&](Tracker& t) { t.break_reminder_at = clock_.now_local(); });
    snooze_break(app_);
    tracker([&](Tracker& t) {
      EXPECT_EQ(t.break_snooze_count, n);
      // The 300 seconds run from the session time at the moment of the snooze. With 10 seconds
      // between rounds the values are 600, 610 and 620.
      EXPECT_EQ(t.break_snooze_until, t.elapsed_secs() + 300);
      EXPECT_FALSE(t.break_reminder_at);
    });
    EXPECT_TRUE(logged("Break reminder snoozed (#" + std::to_string(n) + ")"));
    clock_.advance_secs(10);
  }
  EXPECT_EQ(events_.size(), 3u);
}

TEST_F(EnforcedBreakTest, AnUnwritableRecoveryFileFreezesNothingButTheBreakRuns) {
  start_session();
  std::filesystem::create_directory(recovery());  // the file's place is taken: it cannot be written
  take_break(app_);
  // Nothing signals that a freeze did not happen, so the test allows 300 ms of real time for one
  // to show.
  EXPECT_FALSE(editor_.becomes_stopped(true, std::chrono::milliseconds(300)));
  EXPECT_FALSE(notes_.stopped());
  EXPECT_TRUE(logged("Break lock: recovery file not written - no app frozen"));
  // The lock still holds with no process listed: failing to freeze doesn't cancel the break.
  EXPECT_TRUE(tracker([](Tracker& t) { return t.break_lock && t.suspended_pids.empty(); }));
  shell_.run_pending();
  EXPECT_EQ(overlays(), std::vector<std::string>{"break-overlay-0"});
}

TEST_F(EnforcedBreakTest, AHeldKeyboardThawsTheApplicationsAgain) {
  start_session();
  ASSERT_TRUE(desktop_->grab_keyboard());  // as a frozen application's open menu would hold it
  take_break(app_);
  EXPECT_FALSE(editor_.becomes_stopped(true, std::chrono::milliseconds(300)));
  EXPECT_FALSE(notes_.stopped());
  EXPECT_TRUE(logged("Break lock: the keyboard or pointer is held - apps resumed, the break goes on with its overlays"));
  EXPECT_TRUE(tracker([](Tracker& t) { return t.break_lock && t.suspended_pids.empty(); }));
  // The file remains but lists nobody, so a later recovery has no process to resume.
  EXPECT_EQ(read_file(recovery()), "[]");
}

TEST_F(EnforcedBreakTest, NoGuardianNoFreezing) {
  start_session();
  // A path where no program exists makes the guardian's start fail, and without a guardian no
  // application may be frozen.
  app_.service<BreakLockConfig>().guardian = dir_ / "no-guardian";
  take_break(app_);
  EXPECT_FALSE(editor_.becomes_stopped(true, std::chrono::milliseconds(300)));
  EXPECT_TRUE(logged("Break lock: no guardian could be started - no app frozen"));
  EXPECT_EQ(read_file(recovery()), "[]");
}

TEST_F(EnforcedBreakTest, WatchdogStepsInTenSecondsAfterTheDeadline) {
  start_session();
  take_break(app_);
  ASSERT_TRUE(editor_.becomes_stopped(true));
  // The watchdog leaves the ordinary end of the lock 10 seconds to happen first: at 9 it holds
  // back, one second later it acts.
  clock_.advance_secs(300 + 9);
  EXPECT_FALSE(break_lock_watchdog_check(app_));
  EXPECT_TRUE(editor_.stopped());
  clock_.advance_secs(1);
  EXPECT_TRUE(break_lock_watchdog_check(app_));
  EXPECT_TRUE(editor_.becomes_stopped(false));
  EXPECT_TRUE(notes_.becomes_stopped(false));
  EXPECT_TRUE(logged("Break-lock watchdog: deadline passed without resume - resuming suspended apps"));
  EXPECT_TRUE(logged("Recovered suspended apps from a prior interrupted break"));
  EXPECT_FALSE(tracker([](Tracker& t) { return t.break_lock; }));
  // Once the lock is gone the same check finds nothing overdue, so it can be repeated without a
  // second recovery.
  EXPECT_FALSE(break_lock_watchdog_check(app_));

  // A lock without a deadline is overdue at once.
  take_break(app_);
  ASSERT_TRUE(editor_.becomes_stopped(true));
  // With the deadline removed there is no time left to compare, and the check acts without the
  // clock being moved.
  tracker([](Tracker& t) { t.break_lock_until.reset(); });
  EXPECT_TRUE(break_lock_watchdog_check(app_));
  EXPECT_TRUE(editor_.becomes_stopped(false));
}

// The watchdog thread sleeps while no lock runs: take_break wakes it, and it steps in after the deadline.
TEST_F(EnforcedBreakTest, TakingABreakWakesTheSleepingWatchdog) {
  BreakLockWatch& watch = break_lock_watch(app_);
  std::thread watchdog([&] { run_break_lock_watchdog(app_, watch); });
  start_session();
  // The count is taken after the session has started, so a rise can only come from taking the
  // break.
  const uint64_t before = watch.wakeup.wakes();
  take_break(app_);
  EXPECT_GT(watch.wakeup.wakes(), before);
  ASSERT_TRUE(editor_.becomes_stopped(true));
  clock_.advance_secs(300 + 10);
  EXPECT_TRUE(editor_.becomes_stopped(false, std::chrono::seconds(30)));  // at its next look, within 3 s
  // The loop is told to stop before the join, which would otherwise wait for a thread that goes on
  // looking. Joining here also keeps the thread from outliving the app and the watch it refers to.
  watch.wakeup.stop();
  watchdog.join();
  EXPECT_FALSE(tracker([](Tracker& t) { return t.break_lock; }));  // the lock ended before the thread did
}

TEST_F(EnforcedBreakTest, UnderAPoisonedTrackerTheWatchdogGoesByTheRecoveryFile) {
  start_session();
  take_break(app_);
  ASSERT_TRUE(editor_.becomes_stopped(true));
  try {
    // An exception leaving the callback poisons the state, after which the lock's deadline can't
    // be read from it.
    tracker([](Tracker&) -> int { throw std::runtime_error("a thread failed under the lock"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(app_.state<Tracker>().poisoned());
  // The clock has not moved, so the lock is still within its 300 seconds. The recovery file alone
  // is reason enough to resume the applications here.
  EXPECT_TRUE(break_lock_watchdog_check(app_));
  EXPECT_TRUE(editor_.becomes_stopped(false));
  EXPECT_TRUE(notes_.becomes_stopped(false));
  EXPECT_FALSE(std::filesystem::exists(recovery()));
  // The regular end of the lock did not run, so its message must be absent although both
  // applications are resumed.
  EXPECT_EQ(log().find("Enforced break ENDED"), std::string::npos);
  EXPECT_FALSE(break_lock_watchdog_check(app_));  // the file is gone: nothing is overdue any more
}

TEST_F(EnforcedBreakTest, EndingTheSessionEndsTheLockFirst) {
  auto routines = std::make_shared<Routines>();
  // Ending a session reaches the lock through this routine, so it has to be filled in for the
  // test.
  routines->end_break_lock = end_break_lock;
  app_.provide(routines);
  const int64_t id = start_session();
  take_break(app_);
  ASSERT_TRUE(editor_.becomes_stopped(true));
  // Brings the overlay up first, so that its absence after the session's end shows it was taken
  // down.
  shell_.run_pending();
  do_end_session(app_, "manual");
  EXPECT_TRUE(editor_.becomes_stopped(false));
  EXPECT_TRUE(notes_.becomes_stopped(false));
  EXPECT_FALSE(std::filesystem::exists(recovery()));
  shell_.run_pending();
  EXPECT_TRUE(overlays().empty());
  const std::string text = log();
  const size_t lock_end = text.find("Enforced break ENDED");
  const size_t session_end = text.find("Session ended by manual");
  ASSERT_NE(session_end, std::string::npos) << text;
  // Log order stands for the order of events. If the lock's message were missing, its position
  // would be npos, the largest value, and this comparison would fail as well.
  EXPECT_LT(lock_end, session_end) << text;
  app_.state<Storage>().with([&](Storage& db) {
    auto st = db.prepare("SELECT ended_by FROM sessions WHERE id = ?1");
    (void)st.value().bind_all(id);
    ASSERT_TRUE(st.value().step().value());
    EXPECT_EQ(st.value().text_at(0), "manual");
  });
}

TEST_F(EnforcedBreakTest, CommandsReachTheLock) {
  start_session();
  Dispatcher d;
  register_enforced_break_commands(d);
  // Without a lock the remaining time is 0 and not null, so the caller always gets a number.
  EXPECT_EQ(d.dispatch(app_, "get_break_remaining", json::object())->value, 0);
  EXPECT_EQ(d.dispatch(app_, "take_break", json::object())->value, nullptr);
  EXPECT_TRUE(editor_.becomes_stopped(true));
  EXPECT_EQ(d.dispatch(app_, "get_break_remaining", json::object())->value, 300);
  EXPECT_EQ(d.dispatch(app_, "snooze_break", json::object())->value, nullptr);  // refused during the lock
  // The command answers null whether or not it snoozed, so only the unchanged count shows the
  // refusal.
  EXPECT_EQ(tracker([](Tracker& t) { return t.break_snooze_count; }), 0u);
}

}  // namespace
}  // namespace zuvra::testing
