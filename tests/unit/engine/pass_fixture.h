// A detection pass under test: a scripted clock, fake desktop sources, the shared states on a real database in a
// temp folder, the log in that folder, and routines that record which steps ran.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "account/account_state.h"
#include "base/files.h"
#include "base/log.h"
#include "detect/block_page.h"
#include "detect/runtime_dir.h"
#include "detect/tab_restore.h"
#include "engine/detection_loop.h"
#include "engine/process_values.h"
#include "fakes/platform/fake_platform.h"
#include "session/shared_states.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace zuvra::testing {

// Base for tests that step the detection loop by hand. A test sets up the tracker, settings or
// foreground, calls pass_after(), and then reads steps_ and values_, which the recording routines
// filled during that pass. Derived fixtures may replace routines after SetUp(), and must call the
// base SetUp() and TearDown().
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_dir(dir_.path());
    std::filesystem::create_directory(dir_ / "runtime");
    set_runtime_dir(dir_ / "runtime");
    auto opened = Storage::open(dir_ / "zuvra.db");
    ASSERT_TRUE(opened.ok());
    AppSettings settings;
    // The baseline is a finished onboarding and a signed-in account; tests of other situations
    // change the shared states afterwards.
    settings.onboarding_complete = true;
    register_session_states(app_, std::move(opened).value(), settings);
    app_.manage<AccountState>(kAccountLockName, AccountState{.signed_in = true});

    auto fg = std::make_unique<FakeForeground>();
    // The raw pointer is taken before the source moves into sources_, so tests can change the
    // window later. It stays valid as long as sources_ keeps that object.
    fg_ = fg.get();
    fg_->window = ActiveWindow{"main.cpp - Code", "Code", "/usr/bin/code", 42};
    sources_.foreground = std::move(fg);
    sources_.idle = std::make_unique<FakeIdle>();
    sources_.display = std::make_unique<FakeDisplaySleep>();
    sources_.accessibility = std::make_unique<FakeAccessibility>();

    record(routines_.session_ceiling, "ceiling");
    record(routines_.end_expired_break_lock, "break_lock");
    record(routines_.end_expired_pause, "pause");
    record(routines_.break_reminder, "reminder");
    record(routines_.resume_from_auto_break, "auto_break");
    record(routines_.capture_tab, "tab");
    record(routines_.classify_activity, "classify");
    record(routines_.follow_drift, "drift");
    record(routines_.earn_session_passes, "passes");
    record(routines_.count_activity_key, "key");
    record(routines_.decide_distraction, "decide");
    record(routines_.distraction_events, "events");
    record(routines_.arming_sample, "arming_sample");
    record(routines_.arming_check, "arming_check");
    record(routines_.tray_and_dot, "tray");
    record(routines_.sleep_accounting, "sleep");
    // Notes the reason and reports success without touching the tracker, so under this routine the
    // session itself does not end.
    routines_.do_end_session = [this](App&, std::string_view reason) {
      ends_.push_back(std::string(reason));
      return Outcome::done();
    };
    routines_.do_end_after_long_away = [this](App&, LocalTime since) {
      away_.push_back(since);
      return Outcome::done();
    };

    loop_ = new_loop_state();
  }

  void TearDown() override {
    // Tab restores still running have to finish before the log is reset and the temp folder goes
    // away with dir_.
    wait_for_tab_restores();
    reset_log_for_tests();
    // This value is global to the process, so a leftover would leak into the next test.
    PENDING_SLEEP_SECS = 0;
  }

  // Each step appends its name and copies the pass values, so after a pass values_ holds them as
  // the last recorded step saw them. The name is captured by copy because the lambda outlives this
  // call.
  void record(PassStep& s, std::string name) {
    s = [this, name](Pass& p) {
      steps_.push_back(name);
      values_ = p.values;
    };
  }

  // One pass `secs` after the previous one.
  void pass_after(int64_t secs) {
    // The clock moves before the pass runs. steps_ is emptied each time and describes the latest
    // pass only, whereas ends_ and away_ keep growing until a test clears them.
    clock_.advance_secs(secs);
    steps_.clear();
    detection_pass(app_, routines_, sources_, loop_);
  }

  std::string log() const { return read_file(dir_ / "zuvra.log").value_or(""); }
  // The block pages' state script as last written; empty when it never was.
  std::string block_state() const { return read_file(state_script_file()).value_or(""); }

  template <class F>
  auto tracker(F&& f) {
    return app_.state<Tracker>().with(std::forward<F>(f));
  }
  template <class F>
  auto settings(F&& f) {
    return app_.state<AppSettings>().with(std::forward<F>(f));
  }

  // An active session started five minutes ago.
  void start_session() {
    tracker([&](Tracker& t) { t.start_session("Code", 7, add_secs(clock_.now_local(), -300), "Code"); });
  }

  TempDir dir_;
  ScriptedClock clock_{local_time(2025, 3, 3, 10, 0, 0, 60)};
  // Declared after clock_, which it refers to, so it is destroyed before the clock is.
  ClockOverride clock_override_{clock_};
  RecordingShell shell_{dir_.path()};
  App app_{shell_};
  FakeForeground* fg_ = nullptr;
  DesktopSources sources_;
  Routines routines_;
  LoopState loop_;
  std::vector<std::string> steps_;
  PassValues values_;
  std::vector<std::string> ends_;
  std::vector<LocalTime> away_;
};

}  // namespace zuvra::testing
