/*
 * Checks what starting and ending a session leave behind in the sessions table, the Tracker, the
 * log, the user's notices and the published state. The fixture puts recorders in place of the
 * publish routine and the Notifier, so a test can start or end a session and then compare rows,
 * counters and messages. The clock is the fixture's own and moves when a test advances it, which
 * makes exact second counts possible. Starts come through begin_session, with its arming credit
 * and notice, or through start_session_at, manual or backdated. A separate table at the end covers
 * activity_key, which needs no session.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/time_text.h"
#include "engine/activity_key.h"
#include "engine/session_end.h"
#include "engine/session_start.h"
#include "pass_fixture.h"
#include "platform/notifier.h"

namespace zuvra::testing {
namespace {

// Keeps a notice as "title: body" in one string, so a single comparison covers both parts. It
// reports success, so the code under test sees a notice that was shown.
class ShownNotices : public Notifier {
 public:
  std::vector<std::string> bodies;
  bool show(std::string_view title, std::string_view body) override {
    bodies.push_back(std::string(title) + ": " + std::string(body));
    return true;
  }
};

class SessionStartEnd : public PassTest {
 protected:
  // The base fixture is set up first because app_ and the tracker are used right after it. The
  // recorders then go in before a test body can start a session.
  void SetUp() override {
    PassTest::SetUp();
    // A call becomes one line such as "active balanced 7", with " quiet" added when the push is
    // suppressed. A missing suffix in an expected text therefore also asserts that the push was
    // not suppressed.
    program_.publish = [this](App&, bool active, const std::string& mode, int64_t budget, bool suppress) {
      published_.push_back(fmt::format("{} {} {}{}", active ? "active" : "inactive", mode, budget,
                                       suppress ? " quiet" : ""));
    };
    // The publish callback is filled in before program_ is handed to the app.
    app_.provide(program_);
    app_.provide<Notifier>(notices_);
    tracker([](Tracker& t) {
      t.current_app = "Code";
      t.current_display = "main.cpp - Code";
    });
  }

  // The optional fields keep an SQL NULL apart from a real value, as in a session that has not
  // ended yet.
  struct SessionRow {
    int64_t id;
    std::string start_time;
    std::optional<std::string> end_time;
    std::optional<int64_t> duration;
    std::optional<std::string> ended_by;
  };
  // Reads the whole table afresh on each call, so a result taken earlier can serve as the "before"
  // side of a comparison. The loop stops at the first step that yields no row or fails.
  std::vector<SessionRow> session_rows() {
    return app_.state<Storage>().with([](Storage& db) {
      std::vector<SessionRow> rows;
      // Ordering by id puts the first session at index 0 and the latest one at back(), which the
      // tests rely on.
      auto st = db.prepare("SELECT id, start_time, end_time, duration_seconds, ended_by FROM sessions ORDER BY id");
      for (auto r = st.value().step(); r && r.value(); r = st.value().step()) {
        // The id and the start time are dereferenced directly, so these two columns must not be
        // NULL; the others are passed on as they are.
        rows.push_back({*st.value().int_at(0), *st.value().text_at(1), st.value().text_at(2), st.value().int_at(3),
                        st.value().text_at(4)});
      }
      return rows;
    });
  }
  // Returns the duration and the resolution of one distraction. The row has to exist: a step
  // without a row fails the expectation before the columns are read.
  std::pair<std::optional<int64_t>, std::optional<std::string>> distraction_row(int64_t id) {
    return app_.state<Storage>().with([&](Storage& db) {
      auto st = db.prepare("SELECT duration_seconds, resolved_by FROM distraction_events WHERE id=?1");
      EXPECT_TRUE(st.value().bind_int(1, id).ok());
      EXPECT_TRUE(st.value().step().value());
      return std::make_pair(st.value().int_at(0), st.value().text_at(1));
    });
  }
  int64_t elapsed() { return tracker([](Tracker& t) { return t.elapsed_secs(); }); }
  TrackerPhase phase() { return tracker([](Tracker& t) { return t.phase; }); }

  Routines program_;
  ShownNotices notices_;
  std::vector<std::string> published_;
};

// The row's start and the credited time differ on purpose. The window opened 420 s ago, but the
// work seen is 240 s banked plus 60 s since arming_since, which makes 300 s. The remaining 120 s
// belong to the window without counting as elapsed.
TEST_F(SessionStartEnd, FinishLineStartDatesTheRowToTheArmingWindowAndCreditsTheWorkSeen) {
  const LocalTime armed = add_secs(clock_.now_local(), -420);
  tracker([&](Tracker& t) {
    t.arming_started = armed;
    t.arming_secs = 240;
    t.arming_since = add_secs(clock_.now_local(), -60);
  });
  ASSERT_TRUE(begin_session(app_, "Code", "Code", std::nullopt, armed, true, 5, std::nullopt).is_done());
  const auto rows = session_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].start_time, to_rfc3339(armed));
  EXPECT_EQ(elapsed(), 300);
  // The 300 s are also credited to the application, and the arming window is gone, so the same
  // work cannot be credited to a later session.
  tracker([&](Tracker& t) {
    EXPECT_EQ(t.session_id, rows[0].id);
    EXPECT_EQ(t.app_secs.at("Code"), 300);
    EXPECT_FALSE(t.arming_started);
  });
  EXPECT_EQ(notices_.bodies, std::vector<std::string>{"Session started: 5 min of focus detected."});
  EXPECT_EQ(published_, std::vector<std::string>{"active balanced 7"});
  EXPECT_NE(log().find("Session STARTED - focus: \"Code\"  db_id=1  pre_focus=300s"), std::string::npos);
}

// With no arming window and zero minutes passed in, the text still says 1 min instead of 0.
TEST_F(SessionStartEnd, NotificationNamesAtLeastOneMinute) {
  ASSERT_TRUE(begin_session(app_, "Code", "Code", std::nullopt, std::nullopt, true, 0, std::nullopt).is_done());
  EXPECT_EQ(notices_.bodies, std::vector<std::string>{"Session started: 1 min of focus detected."});
}

TEST_F(SessionStartEnd, TwoStartsAtOnceMakeOneSessionAndOneRow) {
  {
    // Both starts reach the database while it is busy: only one may go on to create a row.
    auto busy = std::make_optional(app_.state<Storage>().lock());
    // The two threads use different entry points, so the guard against a double start has to hold
    // across both and not just within one function.
    std::thread a([&] { begin_session(app_, "Code", "Code", std::nullopt, std::nullopt, false, 0, std::nullopt); });
    std::thread b([&] { start_session_at(app_, std::nullopt); });
    // Gives both threads time to reach the held lock. The lock is taken before they start and must
    // be released before the joins, because a start waiting for the database could otherwise not
    // finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    busy.reset();
    a.join();
    b.join();
  }
  const auto rows = session_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(tracker([](Tracker& t) { return t.session_id; }), rows[0].id);
  // The start that lost the race publishes nothing either.
  EXPECT_EQ(published_.size(), 1u);
}

// Dropping the table makes the insert fail. The start must then report failure and leave the
// Tracker idle, with no notice and nothing published, even though a notice was asked for.
TEST_F(SessionStartEnd, NoSessionRunsOnARowThatCouldNotBeCreated) {
  app_.state<Storage>().with([](Storage& db) { ASSERT_TRUE(db.run("DROP TABLE sessions").ok()); });
  // An open arming window is set up so that the check below can show the failed start clears it.
  tracker([&](Tracker& t) { t.arming_started = clock_.now_local(); });
  EXPECT_FALSE(begin_session(app_, "Code", "Code", std::nullopt, std::nullopt, true, 5, std::nullopt).is_done());
  EXPECT_EQ(phase(), TrackerPhase::Idle);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.arming_started.has_value(); }));
  EXPECT_TRUE(notices_.bodies.empty());
  EXPECT_TRUE(published_.empty());
  EXPECT_NE(log().find("Session NOT started - its row could not be created"), std::string::npos);
  EXPECT_EQ(log().find("Session STARTED"), std::string::npos);
}

TEST_F(SessionStartEnd, ManualStartIsRefusedOffDutyPausedOrInABreakLock) {
  const std::string soon = to_rfc3339(add_secs(clock_.now_local(), 600));
  const std::string past = to_rfc3339(add_secs(clock_.now_local(), -600));
  // One way to be unavailable per row. A future off_until refuses the start, while a past one or
  // text that is not a time, like "next tuesday", does not count as off duty.
  struct Case {
    std::string off_until;
    bool quiet_hours;  // 10:00 lies inside 09:00-11:00
    bool paused;
    bool break_lock;
    const char* refusal;  // nothing: it starts
  } cases[] = {
      {soon, false, false, false, "Start refused: off duty"},
      {past, false, false, false, nullptr},
      {"next tuesday", false, false, false, nullptr},
      {"", true, false, false, "Start refused: off duty"},
      {"", false, true, false, "Start refused: paused or in a break lock"},
      {"", false, false, true, "Start refused: paused or in a break lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off_until + (c.quiet_hours ? " quiet" : "") + (c.paused ? " paused" : "") +
                 (c.break_lock ? " lock" : ""));
    // All four settings are written for each case, so nothing carries over from the case before.
    settings([&](AppSettings& s) {
      s.off_until = c.off_until;
      s.quiet_hours_enabled = c.quiet_hours;
      s.quiet_start = "09:00";
      s.quiet_end = "11:00";
    });
    tracker([&](Tracker& t) {
      t.paused = c.paused;
      t.break_lock = c.break_lock;
    });
    // The log keeps growing across the cases; cutting it at this length leaves just what this
    // start wrote.
    const size_t log_before = log().size();
    start_session_at(app_, std::nullopt);
    const std::string said = log().substr(log_before);
    if (c.refusal) {
      EXPECT_EQ(phase(), TrackerPhase::Idle);
      EXPECT_NE(said.find(c.refusal), std::string::npos);
    } else {
      EXPECT_EQ(phase(), TrackerPhase::Active);
      EXPECT_NE(said.find("Session started (manual)"), std::string::npos);
      // Ends the session that was started, since a start during a running session does nothing and
      // would spoil the next case.
      end_session(app_);
    }
    tracker([](Tracker& t) { t.paused = t.break_lock = false; });
  }
}

TEST_F(SessionStartEnd, ManualStartDuringASessionChangesAndSaysNothing) {
  start_session_at(app_, std::nullopt);
  const size_t log_before = log().size();
  start_session_at(app_, std::nullopt);
  EXPECT_EQ(log().size(), log_before);
  EXPECT_EQ(session_rows().size(), 1u);
}

// A window with 240 s banked is open, yet a manual start counts from now: elapsed time is 0 and
// the row carries the current time, not the window's start.
TEST_F(SessionStartEnd, ManualStartCarriesNoArmingCredit) {
  tracker([&](Tracker& t) {
    t.arming_started = add_secs(clock_.now_local(), -300);
    t.arming_secs = 240;
  });
  start_session_at(app_, std::nullopt);
  EXPECT_EQ(elapsed(), 0);
  EXPECT_EQ(session_rows().at(0).start_time, to_rfc3339(clock_.now_local()));
}

// Covers the range of a backdated start. Two hours are taken whole (7200 s), 20 hours are cut to
// 12 (43200 s), and -600 means a start 10 minutes in the future, which becomes now. The row's
// start time and the reminder base follow the limited value.
TEST_F(SessionStartEnd, AdoptedStartIsBackdatedWithinTwelveHours) {
  const LocalTime now = clock_.now_local();
  struct Case {
    int64_t back_secs;
    int64_t expected_elapsed;
  } cases[] = {{7200, 7200}, {20 * 3600, 12 * 3600}, {-600, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.back_secs);
    start_session_at(app_, add_secs(now, -c.back_secs));
    EXPECT_EQ(elapsed(), c.expected_elapsed);
    EXPECT_EQ(tracker([](Tracker& t) { return t.break_reminder_base; }), c.expected_elapsed);
    EXPECT_EQ(session_rows().back().start_time, to_rfc3339(add_secs(now, -c.expected_elapsed)));
    // Ends the session so that the next case can start its own; back() then finds the newest row.
    do_end_session(app_, "iphone");
  }
  EXPECT_NE(log().find("Session started (adopted, backdated)"), std::string::npos);
}

TEST_F(SessionStartEnd, EndingClosesEveryDistractionRowLeftOpenInTheSession) {
  start_session_at(app_, add_secs(clock_.now_local(), -3600));
  const int64_t id = *tracker([](Tracker& t) { return t.session_id; });
  // A distraction that a pause let go of, 40 minutes ago, and the one running now for 2 minutes.
  const int64_t forgotten = app_.state<Storage>().with([&](Storage& db) {
    const auto row = db.open_distraction_event(id, "YouTube", std::nullopt).value();
    // The row opens with the current time, so its timestamp is moved back by hand to make it 2400
    // s old.
    EXPECT_TRUE(db.run("UPDATE distraction_events SET timestamp=?1 WHERE id=?2",
                       to_rfc3339(add_secs(clock_.now_local(), -2400)), row).ok());
    return row;
  });
  const int64_t running =
      app_.state<Storage>().with([&](Storage& db) { return db.open_distraction_event(id, "Reddit", std::nullopt).value(); });
  // The Tracker knows just the running row. Its 120 s come from distraction_since, as the row
  // itself was opened this moment, while the forgotten row can be measured only from its own
  // timestamp.
  tracker([&](Tracker& t) {
    t.distraction_event_id = running;
    t.distraction_since = add_secs(clock_.now_local(), -120);
  });
  do_end_session(app_, "drifting");
  EXPECT_EQ(distraction_row(running), std::make_pair(std::optional<int64_t>(120), std::optional<std::string>("drifting")));
  EXPECT_EQ(distraction_row(forgotten), std::make_pair(std::optional<int64_t>(2400), std::optional<std::string>("drifting")));
  EXPECT_EQ(published_.back(), "inactive balanced 7");
}

// Once the session has ended, three further ways of ending are tried. The first end's row,
// summary, log and published messages must stay as they were.
TEST_F(SessionStartEnd, EndingWithoutASessionChangesNothing) {
  start_session_at(app_, std::nullopt);
  do_end_session(app_, "manual");
  const auto rows_before = session_rows();
  const auto summary = tracker([](Tracker& t) { return t.last_summary; });
  const size_t log_before = log().size();
  // An arbitrary marker: a later end that touched this value would show in the check below.
  PHONE_DRIFT_SINCE = 99;
  // Moves time on, so an end_time written a second time would differ from the first.
  clock_.advance_secs(60);
  do_end_session(app_, "off-duty");
  end_session(app_);
  do_end_after_long_away(app_, clock_.now_local());
  EXPECT_EQ(session_rows().at(0).ended_by, rows_before.at(0).ended_by);
  EXPECT_EQ(session_rows().at(0).end_time, rows_before.at(0).end_time);
  EXPECT_EQ(tracker([](Tracker& t) { return t.last_summary; }), summary);
  EXPECT_EQ(log().size(), log_before);
  EXPECT_EQ(PHONE_DRIFT_SINCE.load(), 99);
  EXPECT_EQ(published_.size(), 2u);  // the start and the one end
  // This is a global that outlives the fixture, so it is put back for the tests that follow.
  PHONE_DRIFT_SINCE = 0;
}

// Everything is closed as of the moment the user left, 1800 s ago, not as of now. The distraction
// began 2000 s ago and gets 200 s; the session began 3600 s ago and gets 1800 s.
TEST_F(SessionStartEnd, EndAfterALongAbsenceClosesTheDistractionOpenWhenTheUserLeft) {
  start_session_at(app_, add_secs(clock_.now_local(), -3600));
  const int64_t id = *tracker([](Tracker& t) { return t.session_id; });
  const int64_t row =
      app_.state<Storage>().with([&](Storage& db) { return db.open_distraction_event(id, "Reddit", std::nullopt).value(); });
  tracker([&](Tracker& t) {
    t.distraction_event_id = row;
    t.distraction_since = add_secs(clock_.now_local(), -2000);
  });
  const LocalTime away = add_secs(clock_.now_local(), -1800);
  do_end_after_long_away(app_, away);
  EXPECT_EQ(distraction_row(row), std::make_pair(std::optional<int64_t>(200), std::optional<std::string>("away")));
  EXPECT_EQ(session_rows().at(0).duration, 1800);
}

TEST(ActivityKey, NamesTheSiteOrTheApplication) {
  struct Case {
    const char* app;
    const char* display;
    std::optional<std::string> url;
    const char* key;
  } cases[] = {
      {"Google Chrome", "Docs", "https://www.GitHub.com/x", "GitHub.com"},
      {"Google Chrome", "Google Chrome", std::nullopt, ""},
      {"Firefox", "", std::nullopt, ""},
      {"Firefox", "New Tab", "about:newtab", "New Tab"},
      {"code", "Visual Studio Code", std::nullopt, "Visual Studio Code"},
      {"Slack", "", std::nullopt, "Slack"},
  };
  for (const Case& c : cases) EXPECT_EQ(activity_key(c.app, c.display, c.url), c.key) << c.app << " " << c.display;
}

}  // namespace
}  // namespace zuvra::testing
