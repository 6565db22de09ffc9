/*
 * Seeds session, distraction and prompt-answer rows as plain SQL and checks what the history,
 * typical-length and prompt-answer queries make of them. The rows go in through a second
 * connection to the same file, past the storage class, so a test can hold states and orders its
 * methods might not write. The query under test then reads them back through the connection that
 * the fixture keeps open.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_fixture.h"

namespace zuvra::testing {
namespace {

class HistoryTest : public DbTest {
 protected:
  // `start` is quoted here, but `end`, `ended_by` and `duration` go into the SQL as they are: text
  // must bring its own quotes ("'e'") and "NULL" stays a real NULL. The extra columns and values
  // each begin with a comma, since they continue a list.
  void session(int id, const std::string& start, const std::string& end, const std::string& ended_by,
               const std::string& duration, const std::string& extra_cols = "", const std::string& extra_vals = "") {
    exec("INSERT INTO sessions (id, start_time, end_time, ended_by, duration_seconds" + extra_cols + ") VALUES (" +
         std::to_string(id) + ", '" + start + "', " + end + ", " + ended_by + ", " + duration + extra_vals + ");");
  }
  void distractions(int session_id, const std::string& app, int n) {
    for (int i = 0; i < n; ++i) {
      exec("INSERT INTO distraction_events (session_id, app_name) VALUES (" + std::to_string(session_id) + ", '" +
           app + "');");
    }
  }
};

// Sessions 3 to 6 drop out: two have no end, one was interrupted, one has no reason. Session 2
// counts 5 + 3 + 1 = 9 distractions but names just the two most frequent apps, so Mail is counted
// and not named. Its stored focus_mode of 2 reads as true, and the NULL duration of session 7
// reads as 0.
TEST_F(HistoryTest, ListsFinishedSessionsNewestFirstWithTheirTopDistractions) {
  session(1, "2025-03-01T09:00:00+01:00", "'e'", "'manual'", "1000");
  session(2, "2025-03-02T09:00:00+01:00", "'e'", "'drifting'", "2000", ", focus_mode, max_gaming_flag", ", 2, 3");
  session(3, "2025-03-04T09:00:00+01:00", "NULL", "NULL", "NULL");  // running
  session(4, "2025-03-04T10:00:00+01:00", "NULL", "NULL", "NULL", ", paused_at", ", 'p'");
  session(5, "2025-03-04T11:00:00+01:00", "'e'", "'interrupted'", "NULL");
  session(6, "2025-03-04T12:00:00+01:00", "'e'", "NULL", "50");  // no reason: not listed either
  session(7, "2025-03-03T09:00:00+01:00", "'e'", "'away'", "NULL");
  distractions(2, "Safari", 5);
  distractions(2, "Steam", 3);
  distractions(2, "Mail", 1);
  distractions(7, "Steam", 2);
  distractions(5, "Safari", 4);

  auto listed = db().session_history(50);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  const std::vector<SessionHistory> expected = {
      {7, "2025-03-03T09:00:00+01:00", 0, 2, false, 0, {"Steam"}},
      {2, "2025-03-02T09:00:00+01:00", 2000, 9, true, 3, {"Safari", "Steam"}},
      {1, "2025-03-01T09:00:00+01:00", 1000, 0, false, 0, {}},
  };
  EXPECT_EQ(listed.value(), expected);
  // The JSON text is compared whole, so key names and their order are part of the check; a session
  // without distractions gives an empty array, not null.
  EXPECT_EQ(ordered_json(listed.value()[2]).dump(),
            R"({"id":1,"startedAt":"2025-03-01T09:00:00+01:00","workSecs":1000,"distractionCount":0,)"
            R"("focusMode":false,"gamingFlag":0,"topDistractions":[]})");

  auto limited = db().session_history(2);
  ASSERT_TRUE(limited.ok());
  ASSERT_EQ(limited.value().size(), 2u);
  EXPECT_EQ(limited.value()[1].id, 2);
}

TEST_F(HistoryTest, NewestFirstAcrossAClockChangeWithTheStoredTextKept) {
  // Clocks went back at 03:00 +02:00: the later session has the smaller local text.
  session(1, "2025-10-26T02:30:00+02:00", "'e'", "'manual'", "600");
  // In UTC the first session starts at 00:30 and this one at 01:10, so it is 40 minutes newer
  // although 02:10 sorts before 02:30 as text.
  session(2, "2025-10-26T02:10:00+01:00", "'e'", "'manual'", "600");
  auto listed = db().session_history(50);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed.value().size(), 2u);
  EXPECT_EQ(listed.value()[0].id, 2);
  EXPECT_EQ(listed.value()[0].started_at, "2025-10-26T02:10:00+01:00");
  EXPECT_EQ(listed.value()[1].id, 1);
  EXPECT_EQ(listed.value()[1].started_at, "2025-10-26T02:30:00+02:00");
}

// At least five sessions longer than 300 seconds are needed. Of n sorted durations the one at
// index n / 2 counts: six values from 400 to 900 give index 3, which is 700.
TEST_F(HistoryTest, TypicalSessionIsTheUpperMedianOfRecentQualifyingSessions) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> sessions;  // (duration, ended_by), oldest first
    std::optional<int64_t> expected;
  };
  auto manual = [](std::vector<int> ds) {
    std::vector<std::pair<int, std::string>> out;
    for (int d : ds) out.emplace_back(d, "manual");
    return out;
  };
  // The 40 newest run from 1000 to 1039, so index 20 is 1020. Were the 20 older ones of 400
  // counted too, index 30 of 60 would give 1010.
  std::vector<std::pair<int, std::string>> older_and_newest = manual(std::vector<int>(20, 400));
  for (int i = 0; i < 40; ++i) older_and_newest.emplace_back(1000 + i, "manual");

  const std::vector<Case> cases = {
      {"four are too few", manual({400, 500, 600, 700}), std::nullopt},
      {"odd count: the middle", manual({800, 400, 600, 500, 700}), 600},
      {"301 qualifies", manual({400, 500, 600, 700, 301}), 500},
      {"300 does not", manual({400, 500, 600, 700, 300}), std::nullopt},
      {"even count: the upper middle", manual({400, 500, 600, 700, 800, 900}), 700},
      {"only the user's, the drift's and the phone's endings",
       {{400, "drifting"}, {500, "iphone"}, {600, "manual"}, {700, "manual"}, {9000, "away"}, {9000, "off-duty"},
        {9000, "max-length"}, {9000, "sign-out"}, {9000, "quit"}, {9000, "update"}, {9000, "interrupted"},
        {800, "manual"}},
       600},
      {"only the 40 newest", older_and_newest, 1020},
  };
  // The start times are all equal, so just the rising id tells which session is newer.
  for (const Case& c : cases) {
    exec("DELETE FROM sessions;");
    int id = 0;
    for (const auto& [duration, ended_by] : c.sessions) {
      session(++id, "s", "'e'", "'" + ended_by + "'", std::to_string(duration));
    }
    session(++id, "s", "'e'", "'manual'", "NULL");  // no duration: never counts
    EXPECT_EQ(db().typical_session_secs(), c.expected) << c.name;
  }
}

// Read from the last insert back, the answers are 1, 2, 0, 1; the 2 is not a yes and becomes false
// like the 0.
TEST_F(HistoryTest, EndPromptAnswersNewestFirstAndOnlyOneIsYes) {
  for (int answer : {1, 0, 2, 1}) {
    exec("INSERT INTO end_prompt_answers (asked_at, elapsed_secs, drift_secs, answer) VALUES ('t', 1, 1, " +
         std::to_string(answer) + ");");
  }
  EXPECT_EQ(db().end_prompt_answers(8), (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(db().end_prompt_answers(2), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace zuvra::testing
