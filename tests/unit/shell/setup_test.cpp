/*
 * Runs setup_app against a headless shell in a temporary folder, with a real database and log file
 * but with routines that merely record that they were called. note() sorts the records into direct
 * calls, whose order is checked, and thread bodies, which may come in any order. A test first
 * stores the settings or secrets it needs, then calls setup(), then compares the records, windows,
 * log lines and registered states. Tests for failing start-up and for cached verdicts build their
 * own shell and App. TearDown waits for the background threads, since they write into members of
 * the fixture.
 */
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "account/account_state.h"
#include "base/files.h"
#include "base/log.h"
#include "detect/block_page.h"
#include "detect/runtime_dir.h"
#include "engine/routines.h"
#include "platform/headless_shell.h"
#include "platform/secret_store.h"
#include "session/shared_states.h"
#include "shell/app_config.h"
#include "shell/popup_anchor.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

// Every routine still empty does nothing (and gives back nothing).
void fill_with_nothing(Routines& r) {
  // The slots differ in their function types, so the generic lambda takes the result type from the
  // slot itself and returns a value-initialised one: false for a bool, an empty optional, nothing
  // for void.
  for_each_routine(r, [](auto& slot, std::string_view) {
    using Slot = std::decay_t<decltype(slot)>;
    if (!slot) slot = [](auto&&...) { return typename Slot::result_type(); };
  });
}

class SetupTest : public ::testing::Test {
 protected:
  // Routines and secret store are provided before any test calls setup_app, which takes them from
  // the App.
  void SetUp() override {
    // The name is captured by copy because the stored function runs long after add has returned; f
    // is a reference so that the slot itself is set.
    auto add = [this](std::function<void(App&)>& f, std::string name) {
      f = [this, name](App&) { note(name); };
    };
    add(routines_.refresh_end_model, "end model");
    add(routines_.install_popup_moved_handler, "moved handler");
    add(routines_.start_hover_monitor, "hover");
    add(routines_.recover_suspended_apps, "recover");
    add(routines_.show_popup_at_anchor, "show popup");
    // The prefix "thread " is what note() sorts by. These four and the detection loop are the five
    // records that setup() tells TearDown to expect.
    add(routines_.distraction_pulse_loop, "thread pulse");
    add(routines_.break_lock_watchdog, "thread watchdog");
    add(routines_.phone_sync_loop, "thread phone");
    add(routines_.refresh_session_on_launch, "thread refresh");
    // tray_error_ is read when the routine runs, not here, so a test may still set it after SetUp.
    // The same holds for restored_ below.
    routines_.build_tray = [this](App&) {
      note("tray");
      return tray_error_;
    };
    routines_.restore_paused_session = [this](App&) {
      note("restore");
      return restored_;
    };
    // The text differs when the foreground source is unset, so a plain "thread detection" in the
    // results also shows that the configured sources reached the loop.
    routines_.detection_loop = [this](App&, DesktopSources sources) {
      note(sources.foreground ? "thread detection" : "thread detection without sources");
    };
    routines_.handle_tray_shortcut = [this](App&, const std::string& s) { note("shortcut " + s); };
    // Without this, start-up would stop with SetupFailed and a list of the empty slots, as
    // WhatStopsStartUp shows.
    fill_with_nothing(routines_);
    std::filesystem::create_directory(dir_ / "runtime");
    set_runtime_dir(dir_ / "runtime");
    app_.provide(routines_);
    app_.provide<SecretStore>(std::make_shared<MemorySecretStore>());
    shell_.create_window(popup_window_options());
  }
  // With started_threads_ at 0 the wait ends at its first look, so tests that never call setup()
  // lose no time here.
  void TearDown() override {
    threads(started_threads_);  // none may outlive the fixture
    reset_log_for_tests();
  }

  // Called from the test's thread and from the background threads, hence the lock. The rfind with
  // position 0 is a test for a prefix: it looks for the text at the very start and nowhere else.
  void note(const std::string& what) {
    std::lock_guard<std::mutex> l(mutex_);
    (what.rfind("thread ", 0) == 0 ? threads_ : calls_).push_back(what);
  }
  // Hands out a copy made under the lock, so a caller can compare it while threads go on
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(mutex_);
    return calls_;
  }
  // Waits until the threads have run their bodies (each records itself once).
  std::vector<std::string> threads(size_t count) {
    // Up to 2000 rounds of 5 ms, so about ten seconds before giving up. The lock is let go before
    // the sleep, or the threads could not record anything meanwhile. The copy is sorted because
    // the threads' order changes from run to run.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> l(mutex_);
        if (threads_.size() >= count) {
          auto out = threads_;
          std::sort(out.begin(), out.end());
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return threads_;
  }

  void setup() {
    SetupConfig config{popup_hotkey_copy()};
    config.desktop_sources = no_desktop_sources;
    // Set before the call, so the number stands even when setup_app throws. A test that expects
    // the throw has to put it back to 0, or TearDown would wait for threads that never report.
    started_threads_ = 5;
    setup_app(app_, config);
  }
  static Shortcut popup_hotkey_copy() { return make_shortcut(Modifiers{.alt = true, .super = true}, KeyCode::F); }

  // Writes into the database file that setup_app opens later, so it has to come before setup().
  // The connection is closed when the helper returns. A failed ASSERT leaves just this helper; the
  // calling test goes on.
  void store_settings(const std::vector<std::pair<std::string, std::string>>& rows) {
    auto db = Storage::open(data_ / "zuvra.db");
    ASSERT_TRUE(db.ok());
    for (const auto& [k, v] : rows) ASSERT_TRUE(db.value().set_setting(k, v).ok());
  }

  std::string log() const { return read_file(data_ / "zuvra.log").value_or(""); }

  // The members are built in this order, each from the ones above: data_ from dir_, shell_ from
  // data_, app_ from shell_. They go in reverse, so the folder outlives the shell and the App.
  TempDir dir_;
  std::filesystem::path data_ = dir_ / "share" / "app.zuvra.desktop";
  HeadlessShell shell_{HeadlessOptions{data_}};
  App app_{shell_};
  Routines routines_;
  // What build_tray answers: empty for success, a text for a failure that makes setup_app throw.
  std::optional<std::string> tray_error_;
  // What restore_paused_session answers. With true, start-up leaves the block state file alone.
  bool restored_ = false;
  size_t started_threads_ = 0;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> threads_;
};

TEST_F(SetupTest, OnboardedUserGetsATrayApplicationAndThePopupShortlyAfter) {
  store_settings({{"onboarding_complete", "true"}});
  setup();
  EXPECT_EQ(calls(), (std::vector<std::string>{"end model", "tray", "moved handler", "hover", "restore", "recover"}));
  // Nothing was restored here, so start-up writes the state script anew. The new user's test, with
  // restored_ set, finds no such file.
  EXPECT_EQ(read_file(state_script_file()), state_script_text(false, false, {}));
  EXPECT_EQ(threads(5), (std::vector<std::string>{"thread detection", "thread phone", "thread pulse",
                                                   "thread refresh", "thread watchdog"}));
  EXPECT_EQ(shell_.activation_policy(), ActivationPolicy::Accessory);
  EXPECT_FALSE(shell_.window("onboarding"));
  // The delayed popup arrives as a task for the main thread.
  for (int i = 0; i < 2000 && calls().size() < 8; ++i) {
    // The popup's task runs on the thread that calls run_pending, so sleeping alone would never
    // bring it up.
    shell_.run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(calls().back(), "show popup");
  EXPECT_EQ(shell_.window("popup")->look, WindowLook{});
}

TEST_F(SetupTest, NewUserGetsADockEntryAndTheOnboardingWindowButNoPopup) {
  restored_ = true;  // a paused session came back: the block state stays as it is
  setup();
  EXPECT_EQ(calls(), (std::vector<std::string>{"end model", "tray", "moved handler", "hover", "restore", "recover"}));
  EXPECT_FALSE(read_file(state_script_file()));
  EXPECT_EQ(threads(5), (std::vector<std::string>{"thread detection", "thread phone", "thread pulse",
                                                   "thread refresh", "thread watchdog"}));
  EXPECT_EQ(shell_.activation_policy(), ActivationPolicy::Regular);
  const auto w = shell_.window("onboarding");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.page, "index.html?mode=onboarding");
  EXPECT_EQ(w->options.title, "Welcome to Zuvra");
  // With the frame added, 680 x 880 becomes 688 x 920. On a screen of 1920 x 1080 that puts the
  // corner at 616, 80, which is the position checked below.
  EXPECT_EQ(w->size, (PhysicalSize{680, 880}));
  EXPECT_EQ(w->options.min_width, 560);
  EXPECT_EQ(w->options.min_height, 640);
  EXPECT_TRUE(w->options.resizable && w->options.decorations && w->visible && w->focused);
  // Centred with the room of its frame (8 x 40 points).
  EXPECT_EQ(w->position, (PhysicalPoint{(1920 - 688) / 2, (1080 - 920) / 2}));
  // An absent event cannot be polled for, so the test waits a fixed time, then runs whatever was
  // posted in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  shell_.run_pending();
  EXPECT_EQ(calls().back(), "recover");  // no popup by itself
}

TEST_F(SetupTest, LogsItsStepsAndRegistersTheFiveStatesInOrder) {
  setup();
  const std::string text = log();
  // The headless shell has no global shortcut service. That costs a warning but does not stop
  // start-up, which still reaches its last line.
  const std::vector<std::string> lines = {"SQLite: " + (data_ / "zuvra.db").string(),
                                          "WARN: hotkey not registered: no global shortcut service", "Zuvra running."};
  size_t at = 0;
  for (const auto& line : lines) {
    // The search begins at the previous hit, so a line that is present but too early in the log
    // fails as well.
    const size_t found = text.find("] [Zuvra] " + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }
  // Mode 0700 gives the owner full access and nothing to group or others.
  EXPECT_EQ(file_mode(data_), 0700u);
  EXPECT_EQ(app_.state<Tracker>().name(), "tracker lock");
  EXPECT_EQ(app_.state<Storage>().name(), "storage lock");
  EXPECT_EQ(app_.state<AppSettings>().name(), "settings lock");
  EXPECT_EQ(app_.state<AccountState>().name(), "account lock");
  EXPECT_EQ(app_.state<PopupAnchor>().name(), "anchor lock");
  EXPECT_FALSE(app_.state<AccountState>().with([](AccountState& a) { return a.signed_in; }));
  // The lambda returns by value, so this is a copy that can be read after the lock is released.
  const PopupAnchor anchor = app_.state<PopupAnchor>().with([](PopupAnchor& a) { return a; });
  EXPECT_TRUE(anchor.right);
  EXPECT_FALSE(anchor.bottom);
}

TEST_F(SetupTest, StoredSignInAndSettingsAreLoaded) {
  store_settings({{"arm_minutes", "90"}, {"response_mode", "strict"}});
  AccountState stored{true, "a@b.org", "access", "refresh"};
  // The sign-in is read from the secret store during start-up, so it has to be there before
  // setup().
  app_.service<SecretStore>().write(kSessionService, kSessionAccount, stored_session_text(stored));
  setup();
  EXPECT_EQ(app_.state<AccountState>().with([](AccountState& a) { return a; }), stored);
  // The stored 90 does not survive loading: the program sees 60. The response mode is taken over
  // as stored.
  EXPECT_EQ(app_.state<AppSettings>().with([](AppSettings& s) { return s.arm_minutes; }), 60u);
  EXPECT_EQ(app_.state<AppSettings>().with([](AppSettings& s) { return s.response_mode; }), "strict");
}

TEST_F(SetupTest, CachedVerdictsThatContradictABuiltInDistractionAreDeleted) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;  // domain, classification
    std::vector<std::string> kept;
    std::string line;
  };
  // In the first case "work" for youtube.com contradicts the built-in list and is deleted,
  // "distraction" for reddit.com agrees with it, and github.com is not on it, so one verdict goes
  // and two stay. An empty line stands for a run that must not log a purge.
  const std::vector<Case> cases = {
      {{{"youtube.com", "work"}, {"reddit.com", "distraction"}, {"github.com", "neutral"}},
       {"github.com", "reddit.com"},
       "Purged 1 AI verdict(s) that overrode a built-in distraction"},
      {{{"youtube.com", "neutral"}, {"reddit.com", "work"}}, {}, "Purged 2 AI verdict(s) that overrode a built-in distraction"},
      {{{"reddit.com", "distraction"}}, {"reddit.com"}, ""},
  };
  for (const Case& c : cases) {
    TempDir d;
    const auto data = d / "app.zuvra.desktop";
    {
      // The inner block closes this connection before setup_app opens the same file.
      auto db = Storage::open(data / "zuvra.db");
      ASSERT_TRUE(db.ok());
      for (const auto& [domain, label] : c.rows) db.value().upsert_ai_classification(domain, label, "ai", 1);
    }
    HeadlessShell shell{HeadlessOptions{data}};
    App app{shell};
    // These routines record nothing, so started_threads_ stays 0 and TearDown does not wait for
    // them.
    Routines none;
    fill_with_nothing(none);
    app.provide(none);
    app.provide<SecretStore>(std::make_shared<MemorySecretStore>());
    SetupConfig config{popup_hotkey_copy()};
    config.desktop_sources = no_desktop_sources;
    setup_app(app, config);
    const auto rows = app.state<Storage>().with([](Storage& db) { return db.ai_cache_entries(100); });
    std::vector<std::string> kept;
    for (const auto& r : rows) kept.push_back(r.site);
    // The names are compared in alphabetical order, so the kept lists above have to be written
    // that way.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    const std::string text = read_file(data / "zuvra.log").value_or("");
    if (c.line.empty()) {
      EXPECT_EQ(text.find("Purged"), std::string::npos);
    } else {
      EXPECT_NE(text.find("] [Zuvra] " + c.line + "\n"), std::string::npos) << text;
    }
    reset_log_for_tests();
  }
}

TEST_F(SetupTest, TrayShortcutEventsReachTheirHandlerOnlyAsNonEmptyTexts) {
  setup();
  for (const ordered_json& payload : {ordered_json("break"), ordered_json(""), ordered_json(5), ordered_json(nullptr),
                                      ordered_json("offtoday")}) {
    shell_.emit("tray-shortcut", payload);
  }
  // Kept in a variable because calls() returns a new vector each time, and both iterators below
  // must belong to the same one. Had the empty text been passed on, a bare "shortcut " would stand
  // between the two.
  const auto c = calls();
  EXPECT_EQ(std::vector<std::string>(c.end() - 2, c.end()),
            (std::vector<std::string>{"shortcut break", "shortcut offtoday"}));
}

TEST_F(SetupTest, WhatStopsStartUp) {
  tray_error_ = "no tray here";
  EXPECT_THROW(setup(), SetupFailed);
  started_threads_ = 0;
  reset_log_for_tests();

  // A routine left empty: start-up names it and goes no further.
  {
    // A copy, so that the fixture's own routines stay complete for the cases further down. The
    // message names the empty slots in one list instead of stopping at the first.
    Routines missing = routines_;
    missing.sleep_accounting = nullptr;
    missing.phone_sync_loop = nullptr;
    HeadlessShell shell{HeadlessOptions{dir_ / "missing"}};
    App app{shell};
    app.provide(missing);
    try {
      setup_app(app, SetupConfig{});
      ADD_FAILURE() << "started with empty routines";
    } catch (const SetupFailed& e) {
      EXPECT_EQ(std::string(e.what()), "routines left empty: sleep_accounting, phone_sync_loop");
    }
    // The routines are checked before the database is opened, so a refused start leaves no file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing" / "zuvra.db"));
    reset_log_for_tests();
  }

  // No data folder is given here, which start-up reports as SetupFailed.
  HeadlessShell nowhere{HeadlessOptions{}};
  App app{nowhere};
  app.provide(routines_);
  EXPECT_THROW(setup_app(app, SetupConfig{}), SetupFailed);

  testing::write_text(dir_ / "file", "not a folder");
  HeadlessShell blocked{HeadlessOptions{dir_ / "file"}};
  App app2{blocked};
  app2.provide(routines_);
  // A plain file sits where the data folder should be, so the database cannot be opened. That
  // error is a std::runtime_error with its own prefix; the SetupFailed handler stands first so
  // that this type cannot pass for the expected one.
  try {
    setup_app(app2, SetupConfig{});
    ADD_FAILURE() << "no error";
  } catch (const SetupFailed&) {
    ADD_FAILURE() << "not a setup failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to open SQLite: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace zuvra::testing
