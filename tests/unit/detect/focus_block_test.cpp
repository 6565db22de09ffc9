/*
 * Runs focus_block_domain_now against a real database, tracker and settings, and compares what it
 * leaves behind in all the places it can reach: rows, tracker fields, shell events, notices and
 * scripts. World builds a session that qualifies for a block, and a case then changes that
 * starting point before the states are registered. The fixture supplies what outlives a single
 * World: the fixed clock, the log directory and the fake osascript, whose log has to be cleared
 * between cases. Scripts are started without waiting, so they are read through settle() and not
 * straight after the call.
 */
#include "detect/focus_block.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "detect/block_page.h"
#include "detect/parking.h"
#include "detect/runtime_dir.h"
#include "fake_osascript_env.h"
#include "platform/notifier.h"
#include "session/shared_states.h"
#include "app/app.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::FakeOsascript;
using testing::local_time;
using testing::RecordingShell;
using testing::TempDir;

class RecordingNotifier : public Notifier {
 public:
  // Returning true counts as shown. A false here would make notify() send the same text through
  // osascript and disturb the script counts.
  bool show(std::string_view title, std::string_view body) override {
    shown.emplace_back(std::string(title) + " | " + std::string(body));
    return true;
  }
  std::vector<std::string> shown;
};

// The last argument is the UTC offset in minutes: 120 gives the +02:00 seen in the expected
// parked_urls timestamp.
const LocalTime kNow = local_time(2025, 5, 6, 10, 0, 0, 120);
constexpr char kUrl[] = "https://www.YouTube.com/watch?v=1&zuvra5=1";

// One program's worth of shared states around a running focus-mode session whose tab shows YouTube in Chrome.
struct World {
  TempDir dir;
  // Declared before app, whose constructor takes it; members are built in declaration order.
  RecordingShell shell;
  App app{shell};
  RecordingNotifier notifier;
  int64_t session_id = 0;

  // The defaults describe a session in which a block must happen. `change` runs after they are set
  // and before they are registered, so a case overrides just what it is about and its edits reach
  // the code under test.
  World(const std::function<void(Tracker&, AppSettings&)>& change) {
    set_runtime_dir(dir.path());
    // Block state belongs to the process, not to a World, so what the previous case left has to be
    // cleared.
    reset_block_state();
    auto opened = Storage::open(dir / "zuvra.db");
    if (!opened.ok()) throw std::runtime_error("no database");
    Storage storage = std::move(opened).value();
    // The id is taken while the storage is still held here; register_session_states takes the
    // storage over further down.
    session_id = storage.insert("INSERT INTO sessions (start_time) VALUES ('2025-05-06T09:30:00+02:00')").value();
    AppSettings settings;
    settings.focus_mode = true;
    Tracker tracker;
    tracker.phase = TrackerPhase::Active;
    tracker.session_id = session_id;
    tracker.current_app = "Google Chrome";
    tracker.current_url = kUrl;
    tracker.last_work_url = "https://docs.example/";
    // Thirty seconds before kNow, which is where the 30 in the later distraction_secs check comes
    // from.
    tracker.distraction_since = add_secs(kNow, -30);
    tracker.candidate_since = add_secs(kNow, -30);
    // No distraction_events row has this id, since the database is new. A block must clear it, and
    // a case without a block must leave 99 in place.
    tracker.distraction_event_id = 99;
    tracker.distraction_snoozed = true;
    change(tracker, settings);
    register_session_states(app, std::move(storage), settings, tracker);
    app.provide<Notifier>(notifier);
  }

  // Reads exactly four columns per row, so each query has to select four; a fifth value is joined
  // to another one in SQL. NULL is spelled out, a column without text is read as an integer, and
  // -1 stands for a column that gives neither.
  std::vector<std::string> rows(const std::string& sql) {
    return app.state<Storage>().with([&](Storage& db) {
      std::vector<std::string> out;
      auto st = db.prepare(sql);
      while (st.value().step().value()) {
        std::string row;
        for (int c = 0; c < 4; ++c) {
          if (c > 0) row += "|";
          row += st.value().is_null(c) ? "NULL" : st.value().text_at(c).value_or(
                                                      std::to_string(st.value().int_at(c).value_or(-1)));
        }
        out.push_back(row);
      }
      return out;
    });
  }
  // Returns a copy made under the lock, so the states before and after a call can be compared
  // without holding it.
  Tracker tracker() { return app.state<Tracker>().with([](Tracker& t) { return t; }); }
};

// The defaults fit a request that qualifies but expects nothing to happen. A row that gives just a
// name and a change therefore asserts that this change alone prevents the block.
struct Case {
  const char* what;
  std::function<void(Tracker&, AppSettings&)> change;
  std::string host = "youtube.com";
  // The real id is unknown until the World exists, so the table holds 0 and the loop puts the id
  // in. An empty value is passed on as it is and means a request made with no session.
  std::optional<int64_t> request = 0;  // 0: the running session's id
  // Blocked: the resolution of its distraction row; empty: nothing happens.
  std::string resolution;
  bool no_scripting_host = false;
};

class FocusBlock : public ::testing::Test {
 protected:
  // The fake Chrome has one window with a single tab, showing the same address as the tracker, so
  // the parking script has a tab to act on.
  void SetUp() override {
    set_log_dir(logs_.path());
    osascript_.set_state({{"browsers", {{"Google Chrome", {{"windows", {{{"tabs", {kUrl}}, {"active", 0}}}}}}}}});
  }
  // Runs before logs_ is destroyed, so logging no longer points into that directory.
  void TearDown() override { reset_log_for_tests(); }

  ScriptedClock clock_{kNow};
  // Built from clock_, so it must stay declared after it; destruction in reverse order also ends
  // the override first.
  ClockOverride override_{clock_};
  TempDir logs_;
  FakeOsascript osascript_;
};

TEST_F(FocusBlock, BlocksOnlyWhenEveryConditionHolds) {
  auto none = [](Tracker&, AppSettings&) {};
  // Some rows come in pairs that mark a boundary: an allow ending 60 seconds after kNow prevents
  // the block, one that ended a second before does not. The rows with "youtube.com" as the key
  // show that allows and parked keys match whatever the case, although the tab's own key is
  // "YouTube.com".
  const Case cases[] = {
      {"a running session with its tab on the site", none, "youtube.com", 0, "auto_close"},
      {"the verdict's host is normalised", none, " WWW.YouTube.com. ", 0, "auto_close"},
      {"focus mode off", [](Tracker&, AppSettings& s) { s.focus_mode = false; }},
      {"the user moved on to another host", none, "netflix.com"},
      {"paused", [](Tracker& t, AppSettings&) { t.paused = true; }},
      {"an automatic break", [](Tracker& t, AppSettings&) { t.phase = TrackerPhase::OnBreak; }},
      {"the enforced break", [](Tracker& t, AppSettings&) { t.break_lock = true; }},
      {"no session", [](Tracker& t, AppSettings&) { t.phase = TrackerPhase::Idle; t.session_id.reset(); }},
      {"an active session without its row", [](Tracker& t, AppSettings&) { t.session_id.reset(); }},
      {"asked for in another session", none, "youtube.com", 12345},
      {"asked for with no session", none, "youtube.com", std::nullopt},
      {"no tab address", [](Tracker& t, AppSettings&) { t.current_url.reset(); }},
      {"firefox cannot be parked", [](Tracker& t, AppSettings&) { t.current_app = "Firefox"; }},
      {"not a browser", [](Tracker& t, AppSettings&) { t.current_app = "Preview"; }},
      {"no scripting host to move the tab", none, "youtube.com", 0, "unsupported_browser", true},
      {"on the user's work list", [](Tracker&, AppSettings& s) { s.productivity_domains = {"YouTube.com"}; }},
      {"on the user's neutral list", [](Tracker&, AppSettings& s) { s.search_domains = {"m.youtube.com"}; }},
      {"on the user's distraction list", [](Tracker&, AppSettings& s) { s.distraction_domains = {"youtube.com"}; },
       "youtube.com", 0, "auto_close"},
      {"a temporary allow runs",
       [](Tracker& t, AppSettings&) { t.temp_allows["YouTube.com"] = add_secs(kNow, 60); }},
      {"a temporary allow has run out",
       [](Tracker& t, AppSettings&) { t.temp_allows["YouTube.com"] = add_secs(kNow, -1); }, "youtube.com", 0,
       "auto_close"},
      {"already parked", [](Tracker& t, AppSettings&) { t.parked_keys.insert("YouTube.com"); }},
      {"an allow under the key in another case",
       [](Tracker& t, AppSettings&) { t.temp_allows["youtube.com"] = add_secs(kNow, 60); }},
      {"parked under the key in another case", [](Tracker& t, AppSettings&) { t.parked_keys.insert("youtube.com"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // settle() leaves its marker in the log, and an old marker would count towards the next case's
    // total.
    osascript_.clear_scripts();
    if (c.no_scripting_host) osascript_.uninstall();
    World w(c.change);
    const Tracker before = w.tracker();
    focus_block_domain_now(w.app, c.host, c.request == 0 ? std::optional<int64_t>(w.session_id) : c.request);
    // Must be back on PATH before settle(): its marker could not start otherwise, and the wait
    // would run to its 20 second limit.
    osascript_.install();
    const Tracker after = w.tracker();
    const std::string sid = std::to_string(w.session_id);
    if (c.resolution.empty()) {
      EXPECT_TRUE(w.rows("SELECT session_id, url, timestamp, id FROM parked_urls").empty());
      EXPECT_TRUE(w.rows("SELECT session_id, app_name, url, resolved_by FROM distraction_events").empty());
      // Compared with the earlier state and not with an empty set, because two cases start with a
      // parked key.
      EXPECT_EQ(after.parked_keys, before.parked_keys);
      EXPECT_EQ(after.distraction_event_id, before.distraction_event_id);
      EXPECT_TRUE(w.shell.events().empty());
      EXPECT_TRUE(w.notifier.shown.empty());
      EXPECT_TRUE(osascript_.settle(0).empty());
      continue;
    }
    const std::string app = after.current_app;
    // The stored address still has its marker; stripping it is left to the step that builds the
    // script.
    EXPECT_EQ(w.rows("SELECT session_id, url, timestamp, id FROM parked_urls"),
              (std::vector<std::string>{sid + "|" + kUrl + "|2025-05-06T10:00:00+02:00|1"}));
    // The row is written already resolved, with a duration of 0; the 30 seconds go to the
    // tracker's total instead. Duration and resolution are joined to fit the four columns of
    // rows().
    EXPECT_EQ(w.rows("SELECT session_id, app_name, url, duration_seconds || '|' || resolved_by FROM distraction_events"),
              (std::vector<std::string>{sid + "|" + app + "|" + kUrl + "|0|" + c.resolution}));
    // The tab key keeps the address's case; the distraction is closed in the tracker.
    EXPECT_EQ(after.distraction_sources.at("YouTube.com"), "ai");
    EXPECT_EQ(after.distraction_secs, 30);
    EXPECT_FALSE(after.distraction_since || after.candidate_since || after.distraction_event_id);
    EXPECT_FALSE(after.distraction_snoozed);
    const ordered_json inactive = {{"active", false}};
    const std::vector<ordered_json> changes = w.shell.payloads("distraction-changed");
    EXPECT_EQ(changes.size(), 1u);
    // A failed EXPECT does not end the test, so the emptiness check keeps changes[0] from reading
    // past the end.
    EXPECT_TRUE(!changes.empty() && changes[0] == inactive);
    if (c.resolution == "auto_close") {
      EXPECT_EQ(after.parked_keys, KeySet{"YouTube.com"});
      EXPECT_EQ(after.parked_at.at("YouTube.com"), kNow);
      EXPECT_TRUE(w.notifier.shown.empty());
      // Parked without escape buttons, marker stripped, back to the work tab.
      const std::vector<std::string> scripts = osascript_.settle(1);
      ASSERT_EQ(scripts.size(), 1u);
      // Compares the part before the "try" block, which sets the tab's address. The switch back to
      // the work tab follows it and is checked separately below.
      EXPECT_EQ(scripts[0].substr(0, scripts[0].find("\ntry\n")),
                "tell application \"Google Chrome\"\nset URL of active tab of front window to \"" + placeholder_prefix() +
                    "#https://www.YouTube.com/watch?v=1\"");
      EXPECT_NE(scripts[0].find("is \"https://docs.example/\" then"), std::string::npos);
      EXPECT_NE(read_file(w.dir / "zuvra_parked.html").value_or("").find("var ZOPT = {s:0,a:0};"), std::string::npos);
    } else {
      // The tab is still open, so its key must not be recorded as parked; the distraction is
      // closed in the tracker all the same.
      EXPECT_EQ(after.parked_keys, KeySet{});
      EXPECT_EQ(w.notifier.shown,
                (std::vector<std::string>{"Zuvra can't close tabs in " + app + " | This browser gives Zuvra no way to "
                                          "move the tab. Close it yourself and the session carries on."}));
      EXPECT_TRUE(osascript_.settle(0).empty());
    }
  }
  // Read after the loop because the cases share one log directory; one matching line from any
  // blocked case is enough.
  EXPECT_NE(read_file(logs_ / "zuvra.log").value_or("").find("Focus mode - instant block on AI correction \"YouTube.com\""),
            std::string::npos);
}

// The first call puts the tab's key into parked_keys, and the second finds it there. Without that
// check a repeated verdict would add duplicate rows and tell the shell twice.
TEST_F(FocusBlock, ASecondVerdictForTheSameSiteDoesNothing) {
  World w([](Tracker&, AppSettings&) {});
  focus_block_domain_now(w.app, "youtube.com", w.session_id);
  focus_block_domain_now(w.app, "youtube.com", w.session_id);
  EXPECT_EQ(w.rows("SELECT id, url, session_id, timestamp FROM parked_urls").size(), 1u);
  EXPECT_EQ(w.rows("SELECT id, url, session_id, resolved_by FROM distraction_events").size(), 1u);
  EXPECT_EQ(w.shell.payloads("distraction-changed").size(), 1u);
}

// An exception that leaves with() poisons the state. The next user must be stopped by
// PoisonedLock, whose text names the lock, and not carry on with a tracker that may be half
// changed.
TEST_F(FocusBlock, APoisonedLockStopsTheCallerWithItsName) {
  World w([](Tracker&, AppSettings&) {});
  // The original exception still reaches the caller unchanged; the poisoning shows at the next
  // access.
  EXPECT_THROW(w.app.state<Tracker>().with([](Tracker&) { throw std::runtime_error("x"); }), std::runtime_error);
  try {
    focus_block_domain_now(w.app, "youtube.com", w.session_id);
    ADD_FAILURE() << "no stop";
  } catch (const PoisonedLock& e) {
    EXPECT_EQ(std::string(e.what()), "tracker lock");
  }
}

}  // namespace
}  // namespace zuvra
