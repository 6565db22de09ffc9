/*
 * Tests the pieces from which the program is started and kept running, inside the test process and
 * without launching the program. The first tests cover the thread with a large stack, the
 * application context and the choice of the data folder. The callback tests replace the routines
 * with stubs that note their calls, on a shell that holds back posted work until run_posted, so
 * that the state before and after the main thread's turn can be compared. The last test uses the
 * real routines on a headless shell to check the tray.
 */
#include "shell/run.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <stdexcept>

#include "base/files.h"
#include "base/log.h"
#include "detect/block_page.h"
#include "detect/runtime_dir.h"
#include "session/shared_states.h"
#include "shell/hotkey.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

TEST(RunOnStackTest, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  const auto failure = run_on_stack(kContextStackBytes, [&] {
    // Asks the running thread itself for its stack, so the size that took effect is measured and
    // not the one requested. A failed ASSERT leaves only the lambda; the size then stays 0 and the
    // comparison below fails too.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_FALSE(failure);
  // At least and not exactly, because the system may give a thread more than was asked for.
  EXPECT_GE(stack, size_t{8 * 1024 * 1024});
  EXPECT_EQ(kContextStackBytes, 8'388'608u);
}

// The two kinds of failure are told apart by not_started: a body that threw did run and its
// message is passed on, while a thread that could not be created never ran it.
TEST(RunOnStackTest, AFailingBodyIsReportedAndAnImpossibleStackCannotStart) {
  const auto thrown = run_on_stack(kContextStackBytes, [] { throw std::runtime_error("no pages"); });
  ASSERT_TRUE(thrown);
  EXPECT_FALSE(thrown->not_started);
  EXPECT_EQ(thrown->message, "no pages");

  const auto impossible = run_on_stack(1, [] {});  // below the smallest stack there is
  ASSERT_TRUE(impossible);
  EXPECT_TRUE(impossible->not_started);
  // One byte is 0 in whole MiB, hence the "0MiB". The system's own reason follows the colon and is
  // not compared.
  EXPECT_EQ(impossible->message.rfind("unable to create thread with 0MiB stack: ", 0), 0u) << impossible->message;
}

TEST(RunTest, TheContextHoldsThePopupAndThePages) {
  const AppContext c = generate_context();
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "popup");
  EXPECT_FALSE(c.assets.empty());
}

// An absolute XDG_DATA_HOME wins. A relative or empty one is treated as if it were unset, and
// without a usable HOME the result is an empty path, not a folder relative to the current
// directory.
TEST(RunTest, TheDataDirectoryFollowsXdgDataHomeElseHome) {
  struct Case {
    const char* data_home;
    const char* home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/data", "/home/u", "/data/app.zuvra.desktop"},
      {nullptr, "/home/u", "/home/u/.local/share/app.zuvra.desktop"},
      {"relative/path", "/home/u", "/home/u/.local/share/app.zuvra.desktop"},
      {"", "/home/u", "/home/u/.local/share/app.zuvra.desktop"},
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    // A null value removes the variable, which is a different case from setting it to an empty
    // text; the table holds both.
    auto set = [](const char* name, const char* value) {
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    set("XDG_DATA_HOME", c.data_home);
    set("HOME", c.home);
    EXPECT_EQ(app_data_dir().string(), c.expected);
  }
}

class CallbacksTest : public ::testing::Test {
 protected:
  // The log folder and the runtime folder are settings of the whole process, so they are pointed
  // into the temporary folder before anything is logged or written.
  void SetUp() override {
    set_log_dir(dir_.path());
    std::filesystem::create_directory(dir_ / "runtime");
    set_runtime_dir(dir_ / "runtime");
    routines_.show_popup_at_anchor = [this](App&) { calls_.push_back("show"); };
    routines_.toggle_popup_default = [this](App&) { calls_.push_back("toggle"); };
    routines_.recover_suspended_apps = [this](App&) { calls_.push_back("recover"); };
    // Besides noting the call this stub really ends the session in the tracker, so that a later
    // close-out meets the state it would meet in the program.
    routines_.do_end_session = [this](App&, std::string_view reason) {
      calls_.push_back("end " + std::string(reason));
      app_.state<Tracker>().with([&](Tracker& t) { t.end_session(reason); });
      return Outcome::done();
    };
    auto db = Storage::open(dir_ / "zuvra.db");
    ASSERT_TRUE(db.ok());
    register_session_states(app_, std::move(db).value(), AppSettings{});
  }
  void TearDown() override { reset_log_for_tests(); }

  TempDir dir_;
  // The order of the members matters: the shell needs the folder's path and the app keeps working
  // on the shell, so each is built after what it uses and destroyed before it.
  RecordingShell shell_{dir_.path()};
  App app_{shell_};
  Routines routines_;
  std::vector<std::string> calls_;
};

TEST_F(CallbacksTest, ASecondLaunchShowsThePopupAndExpandsIt) {
  on_second_instance(app_, routines_);
  EXPECT_TRUE(calls_.empty());  // the window work waits for the main thread
  EXPECT_TRUE(shell_.payloads("expand").empty()) << "expanded before the popup was shown";
  shell_.run_posted();
  EXPECT_EQ(calls_, std::vector<std::string>{"show"});
  // Exactly one event, with null as its payload.
  EXPECT_EQ(shell_.payloads("expand"), std::vector<ordered_json>{nullptr});
  EXPECT_NE(read_file(dir_ / "zuvra.log").value_or("").find("] [Zuvra] Second instance blocked - showing the existing one\n"),
            std::string::npos);
}

TEST_F(CallbacksTest, TheExitRequestAndTheFinalExitBothCloseOut) {
  app_.state<Tracker>().with([](Tracker& t) { t.start_session("Code", 1, std::nullopt, "Code"); });
  // The events come in the order of a normal run. Over all three the session is ended only once,
  // with "quit" as the reason.
  for (RunEvent e : {RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}) on_run_event(app_, routines_, e);
  EXPECT_EQ(calls_, (std::vector<std::string>{"recover", "end quit", "recover"}));
  EXPECT_EQ(read_file(state_script_file()), state_script_text(false, false, {}));
}

TEST_F(CallbacksTest, OnlyAPressOfThePopupHotkeyTogglesThePopup) {
  const Shortcut own = popup_hotkey();
  // Built separately from the same modifiers and key, so equal ids show that an id follows from
  // the combination and not from the object.
  const Shortcut other = make_shortcut(Modifiers{.alt = true, .super = true, }, KeyCode::F);
  EXPECT_EQ(own.id, other.id);
  const Shortcut ctrl = make_shortcut(Modifiers{.control = true}, KeyCode::F);
  struct Case {
    Shortcut pressed;
    ShortcutState state;
    bool toggles;
  };
  for (const Case& c : {Case{own, ShortcutState::Pressed, true}, Case{own, ShortcutState::Released, false},
                        Case{ctrl, ShortcutState::Pressed, false}}) {
    calls_.clear();
    on_global_shortcut(app_, routines_, own, c.pressed, c.state);
    // Posted work has to run before counting, or a toggle still waiting in the queue would be
    // missed.
    shell_.run_posted();
    EXPECT_EQ(calls_.size(), c.toggles ? 1u : 0u);
  }
  EXPECT_TRUE(own.modifiers.alt && own.modifiers.super && !own.modifiers.control && !own.modifiers.shift);
}

TEST(ProgramRoutinesTest, TheTrayVisualSetsTheTemplateFlagAndTheTooltip) {
  TempDir dir;
  HeadlessShell shell{HeadlessOptions{dir.path()}};
  App app(shell);
  const Routines routines = program_routines();
  // Nothing returned means success. The tray has to exist before a visual can be set on it and
  // read back.
  ASSERT_FALSE(routines.build_tray(app));
  struct Case {
    TrayVisual visual;
    bool template_image;
    std::optional<std::string> tooltip;
  };
  // The first number is the minutes left of a pause and the second the minutes focused: 12 gives
  // "back in 12 min", while a pause with 0 leaves that part out. All cases run on the same tray,
  // and ones without a tooltip follow ones with it, so an old tooltip that was not cleared would
  // be noticed.
  const std::vector<Case> cases = {
      {{TrayVisual::Paused, 12, 0}, true, "Zuvra paused, back in 12 min"},
      {{TrayVisual::Active, 0, 0}, false, std::nullopt},
      {{TrayVisual::Paused, 0, 0}, true, "Zuvra paused"},
      {{TrayVisual::OffDuty, 0, 0}, true, "Zuvra off duty (quiet hours)"},
      {{TrayVisual::ActiveFocus, 0, 0}, false, std::nullopt},
      {{TrayVisual::Arming, 0, 1}, true, "1 min focused so far"},
      {{TrayVisual::BreakDue, 0, 0}, false, std::nullopt},
      {{TrayVisual::Arming, 0, 0}, true, "0 min focused so far"},
      {{TrayVisual::Idle, 0, 0}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visual.kind);
    routines.set_tray_visual(app, c.visual);
    const auto tray = shell.tray("zuvra-tray");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->template_image, c.template_image);
    EXPECT_EQ(tray->tooltip, c.tooltip);
  }
}

}  // namespace
}  // namespace zuvra::testing
