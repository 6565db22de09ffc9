/*
 * Checks how a running session is closed when the program quits or updates, when duty ends, or
 * when the user has been away for long. The fixture puts recorders in place of three routines and
 * lets them append to one list, so a test can compare which steps ran and in which order, while
 * the real ending still changes the database and the tracker. Sessions made here begin an hour
 * before the fake clock's time, and the tests read the result back from the row, the tracker, the
 * log and the block-page state.
 */
#include "engine/close_out.h"

#include <gtest/gtest.h>

#include "base/time_text.h"
#include "app/dispatcher.h"
#include "engine/session_end.h"
#include "pass_fixture.h"

namespace zuvra::testing {
namespace {

class CloseOutTest : public PassTest {
 protected:
  // The base set-up runs first, so that the recorders assigned after it are the ones left in
  // place.
  void SetUp() override {
    PassTest::SetUp();
    routines_.recover_suspended_apps = [this](App&) { calls_.push_back("recover"); };
    // Records the reason, then calls the free function of the same name, so the row and the
    // tracker really change.
    routines_.do_end_session = [this](App& app, std::string_view reason) {
      calls_.push_back("end " + std::string(reason));
      return do_end_session(app, reason);
    };
    // Only records: the request is flattened to one text, so "publish inactive balanced 7 3" means
    // not active, mode balanced, a budget of 7 minutes and a time limit of 3.
    routines_.publish_inner = [this](App&, const PublishRequest& r) {
      calls_.push_back("publish " + std::string(r.active ? "active" : "inactive") + " " + r.response_mode + " " +
                       std::to_string(r.budget_minutes) + " " + r.time_limit_secs);
    };
  }

  // A session with its row, started at 09:00 local time.
  int64_t start_session_with_row() {
    const LocalTime start = add_secs(clock_.now_local(), -3600);
    const int64_t id = app_.state<Storage>().with([&](Storage& db) {
      return db.insert("INSERT INTO sessions (start_time, focus_mode) VALUES (?1, 0)", to_rfc3339(start)).value();
    });
    // The tracker carries the same id and start as the row, since do_end_session is handed
    // neither.
    tracker([&](Tracker& t) { t.start_session("Code", id, start, "Code"); });
    return id;
  }

  struct Row {
    // Optional fields keep "nothing written" apart from zero: comparing an empty duration with
    // 3600 fails.
    std::optional<std::string> end_time;
    std::optional<int64_t> duration;
    std::optional<std::string> ended_by;
  };
  Row row(int64_t id) {
    return app_.state<Storage>().with([&](Storage& db) {
      auto st = db.prepare("SELECT end_time, duration_seconds, ended_by FROM sessions WHERE id = ?1");
      // EXPECT and not ASSERT, because a failed ASSERT returns without a value and would not
      // compile in a lambda that returns a Row.
      EXPECT_TRUE(st.ok());
      EXPECT_TRUE(st.value().bind_int(1, id).ok());
      EXPECT_TRUE(st.value().step().value());
      return Row{st.value().text_at(0), st.value().int_at(1), st.value().text_at(2)};
    });
  }

  std::vector<std::string> calls_;
};

TEST_F(CloseOutTest, QuittingDuringASessionEndsItOnceAndKeepsItInHistory) {
  const int64_t id = start_session_with_row();
  close_out_before_exit(app_, routines_, "quit");
  close_out_before_exit(app_, routines_, "quit");  // the final exit event runs it again
  // The first call resumes, ends and then publishes. The second finds the tracker idle and only
  // resumes, so the end is neither written nor published twice.
  EXPECT_EQ(calls_, (std::vector<std::string>{"recover", "end quit", "publish inactive balanced 7 3", "recover"}));
  EXPECT_EQ(block_state(), state_script_text(false, false, {}));
  EXPECT_NE(log().find("] [Zuvra] Closing out (quit) during a session - published the end\n"), std::string::npos);
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);

  const Row r = row(id);
  EXPECT_EQ(r.end_time, to_rfc3339(clock_.now_local()));
  EXPECT_EQ(r.duration, 3600);
  EXPECT_EQ(r.ended_by, "quit");
  const auto history = app_.state<Storage>().with([](Storage& db) { return db.session_history(50); });
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history.value().size(), 1u);
}

TEST_F(CloseOutTest, WithoutAPublishTheEndIsNotSaidToBePublished) {
  routines_.publish_inner = nullptr;
  start_session_with_row();
  close_out_before_exit(app_, routines_, "quit");
  EXPECT_EQ(calls_, (std::vector<std::string>{"recover", "end quit"}));
  // The line break straight after "session" makes this search miss the longer line that also
  // speaks of publishing.
  EXPECT_NE(log().find("] [Zuvra] Closing out (quit) during a session\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("published the end"), std::string::npos) << log();
}

TEST_F(CloseOutTest, WithoutASessionOnlyResumesAndReleasesTheBlockPages) {
  // Blocking is switched on first, so the state with both flags off below has to come from the
  // close-out and not from a fresh start.
  write_block_state(true, true);
  close_out_before_exit(app_, routines_, "update");
  EXPECT_EQ(calls_, (std::vector<std::string>{"recover"}));
  EXPECT_EQ(block_state(), state_script_text(false, false, {}));
  EXPECT_EQ(log().find("Closing out"), std::string::npos);
}

TEST_F(CloseOutTest, EndingClosesTheOpenRowsWithTheirLengthsSoFar) {
  const int64_t id = start_session_with_row();
  struct Open {
    int64_t pause_row, break_row, distraction_row;
  };
  const Open open = app_.state<Storage>().with([&](Storage& db) {
    return Open{db.open_break_event(id, "pause").value(), db.open_break_event(id, "sleep").value(),
                db.open_distraction_event(id, "YouTube", std::nullopt).value()};
  });
  // The open rows are tied to the tracker by id and start time: the pause began 10 minutes ago,
  // the distraction 20.
  tracker([&](Tracker& t) {
    t.pause_event_id = open.pause_row;
    t.paused = true;
    t.paused_at = add_secs(clock_.now_local(), -600);
    t.distraction_event_id = open.distraction_row;
    t.distraction_since = add_secs(clock_.now_local(), -1200);
  });
  do_end_session(app_, "off-duty");
  const Row r = row(id);
  EXPECT_EQ(r.ended_by, "off-duty");
  // 3600 s since the start less the 600 s of the pause.
  EXPECT_EQ(r.duration, 3000);  // the running pause is left out
  app_.state<Storage>().with([&](Storage& db) {
    auto st = db.prepare("SELECT duration_seconds, resolved_by FROM distraction_events WHERE id = ?1");
    // A failed ASSERT in here leaves only the lambda; the log check after it still runs.
    ASSERT_TRUE(st.value().bind_int(1, open.distraction_row).ok());
    ASSERT_TRUE(st.value().step().value());
    // Measured by the clock from distraction_since: the 600 s of pause inside it are not taken
    // off, unlike in the session's length.
    EXPECT_EQ(st.value().int_at(0), 1200);
    EXPECT_EQ(st.value().text_at(1), "off-duty");
    auto br = db.prepare("SELECT duration_seconds FROM break_events WHERE id = ?1");
    ASSERT_TRUE(br.value().bind_int(1, open.pause_row).ok());
    ASSERT_TRUE(br.value().step().value());
    EXPECT_EQ(br.value().int_at(0), 600);
  });
  EXPECT_NE(log().find("] [Zuvra] Session ended by off-duty\n"), std::string::npos);
}

TEST_F(CloseOutTest, AnEndAfterALongAbsenceStopsWhereTheAbsenceBegan) {
  const int64_t id = start_session_with_row();  // started 09:00, now 10:00
  const LocalTime asleep_at = add_secs(clock_.now_local(), -1800);
  do_end_after_long_away(app_, asleep_at);
  const Row r = row(id);
  EXPECT_EQ(r.end_time, to_rfc3339(asleep_at));
  // From 09:00 to 09:30, where the absence began; the half hour up to now is not counted.
  EXPECT_EQ(r.duration, 1800);
  EXPECT_EQ(r.ended_by, "away");
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
  EXPECT_EQ(shell_.payloads("distraction-changed"), std::vector<ordered_json>{ordered_json({{"active", false}})});
  EXPECT_NE(log().find("] [Zuvra] Away too long - session ended, back to watching\n"), std::string::npos);
}

TEST_F(CloseOutTest, TheUpdateCommandClosesOutAndHistoryListsTheEndedSession) {
  // The command is handed only the app, so the recording routines have to be reachable through it.
  app_.provide(routines_);
  Dispatcher commands;
  register_session_commands(commands);
  const int64_t id = start_session_with_row();
  const auto answer = commands.dispatch(app_, "prepare_for_update", json::object());
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(calls_, (std::vector<std::string>{"recover", "end update", "publish inactive balanced 7 3"}));
  EXPECT_EQ(row(id).ended_by, std::optional<std::string>("update"));

  const auto history = commands.dispatch(app_, "get_session_history", json::object());
  ASSERT_TRUE(history && history->ok);
  ASSERT_EQ(history->value.size(), 1u) << history->value.dump();
  EXPECT_EQ(history->value[0]["id"], id);
  EXPECT_EQ(history->value[0]["workSecs"], 3600);
}

}  // namespace
}  // namespace zuvra::testing
