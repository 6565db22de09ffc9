/*
 * Follows a tray click through the "tray-shortcut" event and handle_tray_shortcut to the session,
 * pause and off-duty state, and reads from the toast window's address what the user was told. The
 * test controls time twice over: a scripted clock drives the session, and the toast timer puts its
 * closing functions into closes_ instead of waiting. Work posted to the main thread runs in
 * run_pending, which click() and time_up() call; tests that use handle_tray_shortcut directly call
 * it themselves. The last test checks toast_geometry with different monitors.
 */
#include "shell/toast.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "base/files.h"
#include "base/log.h"
#include "base/time_text.h"
#include "detect/runtime_dir.h"
#include "detect/tab_restore.h"
#include "engine/pause.h"
#include "engine/routines.h"
#include "engine/session_end.h"
#include "platform/headless_shell.h"
#include "session/shared_states.h"
#include "shell/tray_icon.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

// The tray shortcuts from the click to the session and the toast: a real database, the real session start and
// end, a headless desktop, and toasts whose time is up when the test says so.
class TrayShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_dir(dir_.path());
    std::filesystem::create_directory(dir_ / "runtime");
    set_runtime_dir(dir_ / "runtime");
    auto opened = Storage::open(dir_ / "zuvra.db");
    ASSERT_TRUE(opened.ok());
    AppSettings settings;
    settings.onboarding_complete = true;
    register_session_states(app_, std::move(opened).value(), settings);
    app_.provide(routines_);
    app_.provide(commands_);
    app_.provide(timer_);
    register_session_commands(commands_);
    register_pause_commands(commands_);
    // The popup has to exist although it stays hidden: without it toast_geometry gives its
    // fallback place, and the position checks below would not hold.
    WindowOptions popup;
    popup.label = "popup";
    popup.visible = false;
    shell_.create_window(popup);
    ASSERT_EQ(build_tray(app_), std::nullopt);
    // Joins the two halves: the tray's click handler emits this event, and the listener passes its
    // text on to the code under test.
    shell_.listen("tray-shortcut", [this](const ordered_json& p) { handle_tray_shortcut(app_, p.get<std::string>()); });
  }
  void TearDown() override {
    // Tab restores may still be running when a test ends, so they are waited for before the
    // fixture's members go.
    wait_for_tab_restores();
    reset_log_for_tests();
  }

  // Sends the release of the left button, then runs what the click posted, so the effects are
  // complete when it returns.
  void click(bool alt, bool control) {
    shell_.click_tray(kTrayId, TrayClick{1800, 12, MouseButton::Left, true, Modifiers{.alt = alt, .control = control}});
    shell_.run_pending();
  }
  TrackerPhase phase() { return app_.state<Tracker>().with([](Tracker& t) { return t.phase; }); }
  // Empty when no toast is up. Otherwise the page address, whose msg part carries the message in
  // percent-encoded form.
  std::optional<std::string> toast() const {
    const auto w = shell_.window(kToastLabel);
    if (!w) return std::nullopt;
    return w->options.page;
  }
  // Acts as if the time of the toast with this index, counted from 0, had run out. at() throws if
  // that many toasts were never shown.
  void time_up(size_t which) {
    closes_.at(which)();
    shell_.run_pending();
  }

  TempDir dir_;
  ScriptedClock clock_{local_time(2025, 3, 3, 10, 0, 0, 60)};
  // Declared after clock_ so that it is destroyed first, while the clock it refers to still
  // exists.
  ClockOverride clock_override_{clock_};
  // At a scale of 2 the 2880 x 1800 pixels are 1440 x 900 logical points, the units in which the
  // toast is placed.
  HeadlessShell shell_{HeadlessOptions{dir_.path(), {Monitor{"M", {0, 0}, {2880, 1800}, 2.0}}}};
  App app_{shell_};
  Routines routines_;
  Dispatcher commands_;
  // One closing function for each toast, in the order shown. It stands before timer_, whose
  // function fills it.
  std::vector<std::function<void()>> closes_;
  ToastTimer timer_{[this](App&, std::function<void()> close) { closes_.push_back(std::move(close)); }};
  bool paused() { return app_.state<Tracker>().with([](Tracker& t) { return t.paused; }); }
  std::string off_until() { return app_.state<AppSettings>().with([](AppSettings& s) { return s.off_until; }); }
};

TEST_F(TrayShortcut, ControlClickStartsThenEndsTheSession) {
  click(false, true);
  EXPECT_EQ(phase(), TrackerPhase::Active);
  EXPECT_EQ(toast(), "index.html?mode=toast&msg=Session%20started");
  // The toast floats above other windows but does not take the focus. Of the 206 points kept from
  // the right edge, 190 are its width and 16 the margin.
  const auto w = shell_.window(kToastLabel).value();
  EXPECT_FALSE(w.options.focused);
  EXPECT_TRUE(w.options.always_on_top);
  EXPECT_FALSE(w.options.decorations);
  // Top right of the primary screen, in logical points: 1440 - 206, 0 + 34.
  EXPECT_EQ(w.options.x, 1234);
  EXPECT_EQ(w.options.y, 34);
  EXPECT_EQ(w.options.width, 190);
  EXPECT_EQ(w.options.height, 44);

  clock_.advance_secs(600);
  click(false, true);
  EXPECT_EQ(phase(), TrackerPhase::Idle);
  EXPECT_EQ(toast(), "index.html?mode=toast&msg=Session%20ended");
  EXPECT_EQ(shell_.window_labels().size(), 2u);  // popup and one toast: replaced, not stacked
  EXPECT_FALSE(shell_.window("popup")->visible);
}

TEST_F(TrayShortcut, ControlClickDuringAnAutomaticBreakEnds) {
  click(false, true);
  // The phase is set directly, so the test need not run the clock on until a break is due.
  app_.state<Tracker>().with([](Tracker& t) { t.phase = TrackerPhase::OnBreak; });
  click(false, true);
  EXPECT_EQ(phase(), TrackerPhase::Idle);
  EXPECT_EQ(toast(), "index.html?mode=toast&msg=Session%20ended");
}

TEST_F(TrayShortcut, ARefusedStartShowsNoToast) {
  // Off duty until 900 seconds after the scripted time, so the start is refused.
  app_.state<AppSettings>().with(
      [&](AppSettings& s) { s.off_until = to_rfc3339(add_secs(clock_.now_local(), 900)); });
  click(false, true);
  EXPECT_EQ(phase(), TrackerPhase::Idle);
  EXPECT_EQ(toast(), std::nullopt);
}

TEST_F(TrayShortcut, OptionClickPausesFiveMinutesTwiceAndThenRefuses) {
  click(true, false);  // no session: nothing
  EXPECT_FALSE(paused());
  EXPECT_EQ(toast(), std::nullopt);

  click(false, true);  // start
  click(true, true);   // Option with Control held is still Option
  EXPECT_TRUE(paused());
  EXPECT_EQ(toast(), "index.html?mode=toast&msg=Zuvra%20paused%205%20min");
  resume_zuvra(app_);
  click(true, false);
  EXPECT_TRUE(paused());
  // Resuming ends the pause but does not give it back: two are used by now, so the next click is
  // refused while the session stays active.
  resume_zuvra(app_);
  click(true, false);
  EXPECT_FALSE(paused());
  EXPECT_EQ(toast(), "index.html?mode=toast&msg=2%20pauses%20already%20used");
  EXPECT_EQ(phase(), TrackerPhase::Active);

  app_.state<Tracker>().with([](Tracker& t) { t.phase = TrackerPhase::OnBreak; });
  // The refusal's toast is still up. It is closed first, so that an empty answer below proves that
  // no new one came.
  shell_.close_window(kToastLabel);
  click(true, false);  // automatic break: nothing
  EXPECT_EQ(toast(), std::nullopt);
}

TEST_F(TrayShortcut, OffTodayResumesWhenPausedOrOffDutyElsePausesFifteen) {
  handle_tray_shortcut(app_, "offtoday");  // no session: an off-duty pause
  // No click is involved here, so the test runs the posted work itself.
  shell_.run_pending();
  EXPECT_FALSE(off_until().empty());
  EXPECT_EQ(toast(), "index.html?mode=toast&msg=Zuvra%20paused%2015%20min");
  handle_tray_shortcut(app_, "offtoday");  // off duty now: resumes
  shell_.run_pending();
  EXPECT_TRUE(off_until().empty());
  EXPECT_EQ(toast(), "index.html?mode=toast&msg=Zuvra%20resumed");

  click(false, true);  // a session, paused through the shortcut, resumed by it
  click(true, false);
  ASSERT_TRUE(paused());
  handle_tray_shortcut(app_, "offtoday");
  shell_.run_pending();
  EXPECT_FALSE(paused());
  EXPECT_EQ(toast(), "index.html?mode=toast&msg=Zuvra%20resumed");

  shell_.close_window(kToastLabel);
  // The toast was closed just before, so one caused by this unknown text would be noticed.
  handle_tray_shortcut(app_, "lunch");  // unknown: nothing
  shell_.run_pending();
  EXPECT_EQ(toast(), std::nullopt);
  EXPECT_FALSE(paused());
}

TEST_F(TrayShortcut, TheFirstToastsTimeClosesTheSecond) {
  click(false, true);
  clock_.advance_secs(60);
  click(false, true);
  ASSERT_EQ(closes_.size(), 2u);
  EXPECT_EQ(toast(), "index.html?mode=toast&msg=Session%20ended");
  // Both toasts share one label, and the closing function goes by that label, so the first toast's
  // timer takes down whichever toast is up.
  time_up(0);
  EXPECT_EQ(toast(), std::nullopt);
  time_up(1);  // nothing left to close
  EXPECT_EQ(toast(), std::nullopt);
}

TEST(ToastGeometry, FallsBackWithoutPopupOrPrimaryMonitor) {
  TempDir dir;
  // Without any monitor the fallback of 900, 40 applies, whether or not there is a popup.
  HeadlessShell no_monitor(HeadlessOptions{dir.path(), {}});
  App app(no_monitor);
  EXPECT_EQ(toast_geometry(app), (ToastGeometry{900, 40, 190, 44}));
  WindowOptions popup;
  popup.label = "popup";
  no_monitor.create_window(popup);
  EXPECT_EQ(toast_geometry(app), (ToastGeometry{900, 40, 190, 44}));

  // The monitor begins at x = 1920 and is 1920 wide at scale 1, so the toast stands at 1920 + 1920
  // - 206 = 3634, and 34 below the top. This needs the popup too: before it exists the fallback is
  // given despite the monitor.
  HeadlessShell two(HeadlessOptions{dir.path(), {Monitor{"B", {1920, 0}, {1920, 1080}, 1.0}}});
  App app2(two);
  EXPECT_EQ(toast_geometry(app2), (ToastGeometry{900, 40, 190, 44}));  // no popup
  two.create_window(popup);
  EXPECT_EQ(toast_geometry(app2), (ToastGeometry{3634, 34, 190, 44}));
}

}  // namespace
}  // namespace zuvra::testing
