// Every command that writes, and every tray shortcut, on a real database whose writes fail: a file the kernel
// refuses to change (through the descriptors already open) and a real filesystem with no byte left. Each answers an
// error (the shortcuts show the not-saved toast), keeps what memory and the file held, and shows nothing that did
// not happen: no event to the pages, no window opened or closed, no tray picture, nothing told to the phone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "app/dispatcher.h"
#include "base/files.h"
#include "base/log.h"
#include "base/time_text.h"
#include "detect/break_overlays.h"
#include "detect/runtime_dir.h"
#include "detect/tab_restore.h"
#include "engine/enforced_break.h"
#include "engine/pause.h"
#include "engine/routines.h"
#include "engine/session_end.h"
#include "engine/session_start.h"
#include "platform/headless_shell.h"
#include "session/shared_states.h"
#include "shell/run.h"
#include "shell/toast.h"
#include "support/file_faults.h"
#include "support/temp_dir.h"
#include "unit/storage/db_faults.h"

namespace zuvra::testing {
namespace {

// ReadOnlyFile keeps the database in the test's own folder and sets the immutable flag on it and
// its log; FullDisk puts it on a small mounted filesystem, which is filled up later.
enum class Fault { ReadOnlyFile, FullDisk };

// One program: its database (on the small filesystem for a full disk), the real commands and shortcuts, and
// routines that record what would reach the phone and the tray.
struct World {
  // Sets up the folders and the database first, then the states, and last the commands that use
  // them. The database still takes writes at this point, so a case can bring the program to its
  // starting state before `break_writes`.
  explicit World(Fault fault) : fault(fault) {
    set_log_dir(dir.path());
    std::filesystem::create_directory(dir / "runtime");
    set_runtime_dir(dir / "runtime");
    if (fault == Fault::FullDisk) {
      disk = std::make_unique<SmallFilesystem>(dir / "disk");
      if (!disk->mounted()) {
        skip = disk->why();
        // Construction ends here with `file` empty and no state registered, so a caller must look
        // at `skip` before it touches `app`.
        return;
      }
      file = disk->path() / "zuvra.db";
    } else {
      file = dir / "zuvra.db";
    }
    auto opened = Storage::open(file);
    // A fatal gtest assertion returns from the function and cannot stand in a constructor; the
    // exception fails the test instead.
    if (!opened) throw std::runtime_error(opened.error().message);
    AppSettings settings;
    settings.onboarding_complete = true;
    register_session_states(app, std::move(opened).value(), settings);
    app.manage<AccountState>(kAccountLockName, AccountState{.signed_in = true});
    // The routines that reach outside the program only add a line to `seen`, so an effect that
    // should not have happened shows up there by name.
    routines.publish = [this](App&, bool active, const std::string&, int64_t, bool) {
      seen.push_back(std::string("publish ") + (active ? "active" : "inactive"));
    };
    routines.publish_inner = [this](App&, const PublishRequest&) { seen.push_back("publish at exit"); };
    routines.notify_phone_paused = [this](App&, uint64_t) { seen.push_back("phone: paused"); };
    routines.notify_phone_mode_change = [this](App&, const std::string&, int64_t) { seen.push_back("phone: mode"); };
    routines.set_tray_visual = [this](App&, TrayVisual) { seen.push_back("tray visual"); };
    // These two stay real: ending a session or a break must go through the code that writes, or
    // its failure would not be tested.
    routines.end_break_lock = end_break_lock;
    routines.do_end_session = [](App& a, std::string_view reason) { return do_end_session(a, reason); };
    app.provide(routines);
    register_program_commands(commands);
    app.provide(commands);
    app.provide(timer);
    shell.set_page_sink([this](std::string_view event, const ordered_json&) { seen.push_back(std::string(event)); });
    app.state<Tracker>().with([](Tracker& t) {
      t.current_app = "Code";
      t.current_display = "Code";
    });
  }
  // An immutable file cannot be deleted, so the flag is lifted here, before the members go and the
  // folder is removed. `file` is empty when the small filesystem could not be mounted.
  ~World() {
    wait_for_tab_restores();
    if (!file.empty()) lift_read_only(file);
    reset_log_for_tests();
  }

  template <class F>
  auto tracker(F&& f) {
    return app.state<Tracker>().with(std::forward<F>(f));
  }
  // A name the dispatcher does not know comes back as a success. The test expects a failure, so a
  // misspelt command cannot pass for a write that failed.
  CommandAnswer call(const std::string& name, const json& args = json::object()) {
    auto answer = commands.dispatch(app, name, args);
    return answer.value_or(CommandAnswer{true, "not registered"});
  }
  // For the steps of a setup, which have to succeed. The assertion returns only from this helper,
  // so the test asks for fatal failures once the setup is over. Work posted to the main thread is
  // run at once, so that it does not turn up later as an effect of the case.
  void must(const std::string& name, const json& args = json::object()) {
    const CommandAnswer a = call(name, args);
    ASSERT_TRUE(a.ok) << name << ": " << a.value.dump();
    shell.run_pending();
  }
  void start() { must("start_session_now"); }

  // Every later write fails.
  bool break_writes() {
    // Everything written so far is in the file, so the log starts empty and must grow for any new write.
    app.state<Storage>().with([](Storage& db) { ASSERT_TRUE(db.run("PRAGMA wal_checkpoint(TRUNCATE)")); });
    if (fault == Fault::FullDisk) {
      disk->fill();
      return true;
    }
    bool ok = set_immutable(file, true);
    const auto wal = std::filesystem::path(file.string() + "-wal");
    // With write-ahead logging a commit goes to the "-wal" file first, so the flag on the main
    // file alone would still let new writes through.
    if (ok && std::filesystem::exists(wal)) ok = set_immutable(wal, true);
    // Setting the flag takes a privilege and a filesystem that knows it; where either is lacking
    // the test is skipped and not failed.
    if (!ok) skip = "the immutable flag cannot be set here";
    return ok;
  }

  // What the program holds in memory that a command may change.
  std::string memory() {
    // The state is flattened to text, so one comparison covers all of it and a mismatch prints
    // both sides. A time that is not set reads "-" and a missing id reads -1; of the temporary
    // allows only the number is kept.
    std::string out = tracker([](const Tracker& t) {
      auto time = [](const Tracker::Time& v) { return v ? to_rfc3339(*v) : std::string("-"); };
      std::string s = fmt::format(
          "phase={} paused={}@{} used={} lock={} session={} distraction={} since={} allows={} arming={} prompt={}",
          static_cast<int>(t.phase), t.paused, time(t.paused_at), t.pauses_used, t.break_lock,
          t.session_id.value_or(-1), t.distraction_event_id.value_or(-1), time(t.distraction_since),
          t.temp_allows.size(), time(t.arming_started), time(t.end_prompt_at));
      return s;
    });
    const AppSettings s = app.state<AppSettings>().with([](const AppSettings& v) { return v; });
    // A choice not yet made is written as the value given here. The cases ask for others, which
    // would show: 90 typical minutes against 0, the learned ending on against false, the
    // classification off against true.
    out += " settings=" + fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", s.arm_minutes, s.break_minutes,
                                      s.response_mode, s.focus_mode, s.off_until, s.quiet_hours_enabled,
                                      s.quiet_start, s.typical_session_mins.value_or(0), s.end_ask_mins.value_or(0),
                                      s.auto_end_learned.value_or(false), s.ai_classification.value_or(true),
                                      s.productivity_domains.size());
    out += fmt::format("|{}|{}|{}", s.ai_override_builtin, s.share_classifications, s.productivity_apps.size());
    return out;
  }
  // Every row of every table, read through the program's own connection.
  std::string disk_rows() {
    // Lists the tables, then the columns of each, and builds one query per table from them, so a
    // new table or column is covered without a change here. Tables and rows are sorted, because
    // two readings are compared as text.
    return app.state<Storage>().with([](Storage& db) {
      std::vector<std::string> tables;
      {
        // Names that begin with "sqlite_" belong to SQLite's own tables and are left out.
        auto st = db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
        for (auto row = st.value().step(); row && row.value(); row = st.value().step()) {
          tables.push_back(st.value().text_at(0).value_or(""));
        }
      }
      std::string out;
      for (const std::string& table : tables) {
        std::string columns;
        {
          auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
          (void)st.value().bind_all(table);
          for (auto row = st.value().step(); row && row.value(); row = st.value().step()) {
            // For columns a and b this builds quote(a)||','||quote(b). Without quote() a single
            // NULL would turn the whole joined row into NULL; with it, NULL and the text 'NULL'
            // also stay different.
            columns += (columns.empty() ? "" : "||','||") + std::string("quote(") + *st.value().text_at(0) + ")";
          }
        }
        // A table name cannot be bound as a parameter, so it goes into the text of the query; it
        // comes from the database's own schema.
        auto st = db.prepare("SELECT " + columns + " FROM " + table + " ORDER BY rowid");
        out += table + ":";
        for (auto row = st.value().step(); row && row.value(); row = st.value().step()) {
          out += " [" + st.value().text_at(0).value_or("") + "]";
        }
        out += "\n";
      }
      return out;
    });
  }
  std::vector<std::string> windows() const { return shell.window_labels(); }

  // The order of the members matters: they are built from top to bottom and destroyed in reverse.
  // The clock override takes the clock, the shell takes the folder's path and the app takes the
  // shell, so each must come after what it uses.
  Fault fault;
  TempDir dir;
  std::unique_ptr<SmallFilesystem> disk;  // unmounted before the folder goes
  std::filesystem::path file;
  // Why this fault cannot be produced on this machine; empty while the world can be used.
  std::string skip;
  ScriptedClock clock{local_time(2025, 3, 3, 10, 0, 0, 60)};
  ClockOverride clock_override{clock};
  HeadlessShell shell{HeadlessOptions{dir.path(), {Monitor{"M", {0, 0}, {2880, 1800}, 2.0}}}};
  App app{shell};
  Routines routines;
  Dispatcher commands;
  // The closing steps of toasts are kept here and never run, so a toast is still open when the
  // test looks for it.
  std::vector<std::function<void()>> closes;
  ToastTimer timer{[this](App&, std::function<void()> close) { closes.push_back(std::move(close)); }};
  std::vector<std::string> seen;  // events to the pages, the phone and the tray, in order
};

// A case runs its command when `command` is not empty, and its shortcut otherwise.
struct Case {
  std::string name;
  std::function<void(World&)> before;  // brings the program to where the change makes sense
  std::string command;                 // a command with its arguments...
  json args = json::object();
  std::string shortcut;                // ...or a tray shortcut
};

void in_session(World& w) { w.start(); }

// The setups run while writes still work, so what they store is part of the state that has to
// survive.
std::vector<Case> cases() {
  // The event is a real row in the database and the tracker holds its id, as if the distraction
  // had been in front for 90 seconds: with the clock at 10:00:00 it began at 09:58:30.
  auto distraction_in_front = [](World& w) {
    w.start();
    const int64_t session = *w.tracker([](Tracker& t) { return t.session_id; });
    const int64_t row = w.app.state<Storage>().with(
        [&](Storage& db) { return db.open_distraction_event(session, "Slack", std::nullopt).value(); });
    w.tracker([&](Tracker& t) {
      t.current_app = "Slack";
      t.current_display = "Slack";
      t.distraction_event_id = row;
      t.distraction_since = add_secs(w.clock.now_local(), -90);
    });
  };
  auto paused = [](World& w) {
    w.start();
    w.must("pause_zuvra", {{"minutes", 5}});
  };
  // The same command as in `paused`, but with no session running, which the cases treat as a state
  // of its own: off duty.
  auto off_duty = [](World& w) { w.must("pause_zuvra", {{"minutes", 15}}); };
  // The lock is set straight in the tracker, to end 200 seconds from now. The overlays are opened
  // on the main thread and the queue is run at once, so their windows are already in the list that
  // the test compares with.
  auto in_break = [](World& w) {
    w.start();
    w.tracker([&](Tracker& t) {
      t.break_lock = true;
      t.break_lock_until = add_secs(w.clock.now_local(), 200);
    });
    w.app.post_to_main([&w] { open_break_overlays(w.app); });
    w.shell.run_pending();
  };
  auto prompt_up = [](World& w) {
    w.start();
    w.tracker([&](Tracker& t) { t.end_prompt_at = w.clock.now_local(); });
  };
  // Gives clear_ai_cache a row to remove: clearing an empty cache need not write anything, and
  // then nothing could fail.
  auto cached_verdict = [](World& w) {
    w.app.state<Storage>().with([](Storage& db) { db.upsert_ai_classification("news.example", "distraction", "ai", 3); });
  };
  auto nothing = [](World&) {};
  // The tray cases leave the command empty and pass `{}` for the arguments only to reach the last
  // field. "startend" and "offtoday" are toggles, so each appears with setups that lead it both
  // ways.
  return {
      {"start_session_now", nothing, "start_session_now"},
      {"end_session", in_session, "end_session"},
      {"end_session during an enforced break", in_break, "end_session"},
      {"prepare_for_update", in_session, "prepare_for_update"},
      {"pause_zuvra in a session", in_session, "pause_zuvra", {{"minutes", 15}}},
      {"pause_zuvra without a session", nothing, "pause_zuvra", {{"minutes", 15}}},
      {"resume_zuvra from a pause", paused, "resume_zuvra"},
      {"resume_zuvra off duty", off_duty, "resume_zuvra"},
      {"take_break", in_session, "take_break"},
      {"temp_allow", distraction_in_front, "temp_allow", {{"minutes", 15}}},
      {"resolve_end_prompt yes", prompt_up, "resolve_end_prompt", {{"end", true}}},
      {"resolve_end_prompt no", prompt_up, "resolve_end_prompt", {{"end", false}}},
      {"set_arm_minutes", nothing, "set_arm_minutes", {{"minutes", 10}}},
      {"set_quiet_hours", nothing, "set_quiet_hours", {{"enabled", true}, {"start", "21:00"}, {"end", "07:00"}}},
      {"set_break_minutes", nothing, "set_break_minutes", {{"minutes", 30}}},
      {"set_response_mode", nothing, "set_response_mode", {{"mode", "strict"}}},
      {"toggle_focus_mode", in_session, "toggle_focus_mode"},
      {"set_typical_session_mins", nothing, "set_typical_session_mins", {{"mins", 90}}},
      {"set_end_override", nothing, "set_end_override", {{"which", "ask"}, {"minutes", 30}}},
      {"set_auto_end_learned", nothing, "set_auto_end_learned", {{"enabled", true}}},
      {"resolve_auto_end_offer", nothing, "resolve_auto_end_offer", {{"accept", true}}},
      {"set_ai_classification", nothing, "set_ai_classification", {{"enabled", false}}},
      {"set_ai_override_builtin", nothing, "set_ai_override_builtin", {{"enabled", true}}},
      {"set_share_classifications", nothing, "set_share_classifications", {{"enabled", true}}},
      {"update_productivity_settings", nothing, "update_productivity_settings",
       {{"apps", json::array({"Code"})}, {"domains", json::array({"docs.rs"})}}},
      {"add_work_site", nothing, "add_work_site", {{"domain", "docs.rs"}}},
      {"complete_onboarding", nothing, "complete_onboarding",
       {{"apps", json::array({"Code"})}, {"domains", json::array({"docs.rs"})}, {"search", json::array()}}},
      {"reclassify", in_session, "reclassify", {{"kind", "site"}, {"value", "news.example"}, {"verdict", "work"}}},
      {"clear_ai_cache", cached_verdict, "clear_ai_cache"},
      {"set_tour_seen", nothing, "set_tour_seen"},
      {"ack_marketing_prompt", nothing, "ack_marketing_prompt"},
      {"tray: Option-click pauses", in_session, "", {}, "break"},
      {"tray: Control-click ends", in_session, "", {}, "startend"},
      {"tray: Control-click ends during an enforced break", in_break, "", {}, "startend"},
      {"tray: Control-click starts", nothing, "", {}, "startend"},
      {"tray: off today pauses", nothing, "", {}, "offtoday"},
      {"tray: off today resumes a pause", paused, "", {}, "offtoday"},
      {"tray: off today resumes off duty", off_duty, "", {}, "offtoday"},
  };
}

class WriteOutcomes : public ::testing::TestWithParam<Fault> {};

TEST_P(WriteOutcomes, EveryWriteThatFailsAnswersAnErrorAndChangesNothing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a world of its own: once writes are broken, the next setup could not store
    // anything in the same database.
    World w(GetParam());
    if (!w.skip.empty()) GTEST_SKIP() << w.skip;
    c.before(w);
    // A fatal failure inside the setup ends only the helper it happened in, so without this check
    // the case would go on from a half-made state.
    if (::testing::Test::HasFatalFailure()) return;
    if (!w.break_writes()) GTEST_SKIP() << w.skip;
    // The state is recorded after the setup and after the writes are broken, as reading still
    // works then. `seen` is emptied for the same reason: the setup's own events do not count.
    const std::string memory = w.memory();
    const std::string rows = w.disk_rows();
    const std::vector<std::string> windows = w.windows();
    w.seen.clear();

    if (!c.command.empty()) {
      const CommandAnswer answer = w.call(c.command, c.args);
      EXPECT_FALSE(answer.ok) << answer.value.dump();
      // The answer has to be the text about saving, so a command turned down for another reason,
      // such as bad arguments, does not pass as a failed write.
      EXPECT_TRUE(answer.value.is_string() &&
                  answer.value.get<std::string>().find(" could not be saved: ") != std::string::npos)
          << answer.value.dump();
      // A window is opened or closed by work queued for the main thread; without running the
      // queue, a wrong change would still be waiting and the lists would match.
      w.shell.run_pending();
      EXPECT_EQ(w.windows(), windows);
    } else {
      handle_tray_shortcut(w.app, c.shortcut);
      w.shell.run_pending();
      const auto toast = w.shell.window(kToastLabel);
      ASSERT_TRUE(toast) << "no toast";
      // The message is part of the page's address, hence the percent-encoded spaces.
      EXPECT_TRUE(toast->options.page.ends_with("msg=Could%20not%20be%20saved")) << toast->options.page;
      std::vector<std::string> now = w.windows();
      // The toast is the one window a failed shortcut may add, so it is taken out before the lists
      // are compared.
      std::erase(now, std::string(kToastLabel));
      EXPECT_EQ(now, windows);
    }
    // The session's end at an update is told to the phone all the same: the program goes.
    if (c.command == "prepare_for_update") std::erase(w.seen, std::string("publish at exit"));
    // Comparing with an empty list, and not just its size, prints whatever was recorded when this
    // fails.
    EXPECT_EQ(w.seen, std::vector<std::string>{});
    EXPECT_EQ(w.memory(), memory);
    EXPECT_EQ(w.disk_rows(), rows);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteOutcomes, ::testing::Values(Fault::ReadOnlyFile, Fault::FullDisk),
                         [](const auto& info) {
                           // Names the two runs after their fault; by default gtest would number
                           // them 0 and 1.
                           return std::string(info.param == Fault::FullDisk ? "FullDisk" : "ReadOnlyFile");
                         });

}  // namespace
}  // namespace zuvra::testing
