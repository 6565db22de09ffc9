/*
 * Calls the storage methods one after another and compares the stored rows, or the values read
 * back, with exact expectations. Writes mostly go through the connection under test and are
 * checked through a second one; for reads it is often the other way round. The scripted clock
 * stands still until a test moves it, so timestamps can be compared as exact text. Rows that the
 * methods would not write, such as NULLs and out-of-range numbers, are inserted as SQL.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "db_fixture.h"

namespace zuvra::testing {
namespace {

using Rows = std::vector<std::string>;

class StatementsTest : public DbTest {};

TEST_F(StatementsTest, LoadPausedSessionPicksTheNewestPausedUnfinishedRow) {
  struct Case {
    std::string name;
    std::string rows;  // inserted into sessions
    std::optional<PausedSession> expected;
  };
  // The newest paused row decides alone: when it lacks a sleep timestamp the result is empty, and
  // the older complete row is not used instead. The count 4294967296 is 2 to the power of 32; cut
  // to 32 bits it would become a believable 0, so such a row is refused, as is a negative count.
  const std::vector<Case> cases = {
      {"none paused", "INSERT INTO sessions (id, start_time) VALUES (1, 's');", std::nullopt},
      {"two paused: the higher id",
       "INSERT INTO sessions (id, start_time, paused_at, sleep_timestamp, paused_elapsed_secs, pause_duration_secs, "
       "pauses_used) VALUES (1, 's', 'p', 'z1', 10, 300, 1), (2, 's', 'p', 'z2', 20, 900, 2);",
       PausedSession{2, "z2", 20, 0, 900, 2}},
      {"NULL numbers read as 0",
       "INSERT INTO sessions (id, start_time, paused_at, sleep_timestamp) VALUES (5, 's', 'p', 'z');",
       PausedSession{5, "z", 0, 0, 0, 0}},
      {"already ended", "INSERT INTO sessions (id, start_time, end_time, paused_at, sleep_timestamp) "
                        "VALUES (1, 's', 'e', 'p', 'z');",
       std::nullopt},
      {"newest has no sleep timestamp",
       "INSERT INTO sessions (id, start_time, paused_at, sleep_timestamp) "
       "VALUES (1, 's', 'p', 'z'), (2, 's', 'p', NULL);",
       std::nullopt},
      {"pauses_used beyond 32 bits",
       "INSERT INTO sessions (id, start_time, paused_at, sleep_timestamp, pauses_used) "
       "VALUES (1, 's', 'p', 'z', 4294967296);",
       std::nullopt},
      {"pauses_used negative",
       "INSERT INTO sessions (id, start_time, paused_at, sleep_timestamp, pauses_used) VALUES (1, 's', 'p', 'z', -1);",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // raw_rows runs the statements of a string in turn, so the table is emptied and filled in one
    // call and no row of the previous case can be picked.
    exec("DELETE FROM sessions;" + c.rows);
    EXPECT_EQ(db().load_paused_session(), c.expected) << c.name;
  }
}

TEST_F(StatementsTest, SavePausedSessionStampsNowAndIsReadBack) {
  exec("INSERT INTO sessions (id, start_time) VALUES (7, 's');");
  // The pause time is not a parameter: the method takes it from the clock, while the sleep
  // timestamp is stored just as the caller gives it. end_time stays NULL, without which the row
  // would not be found again as paused.
  db().save_paused_session(7, 1234, "2025-03-03T09:00:00+01:00", 900, 2);
  EXPECT_EQ(value("SELECT paused_at, sleep_timestamp, paused_elapsed_secs, pause_duration_secs, pauses_used, "
                  "end_time FROM sessions"),
            now_text() + "|2025-03-03T09:00:00+01:00|1234|900|2|NULL");
  EXPECT_EQ(db().load_paused_session(), (PausedSession{7, "2025-03-03T09:00:00+01:00", 1234, 0, 900, 2}));
  db().save_paused_session(99, 1, "x", 300, 1);  // no such row: nothing happens
  EXPECT_EQ(value("SELECT count(*) FROM sessions WHERE sleep_timestamp='x'"), "0");
}

TEST_F(StatementsTest, EventsAreOpenedAtNowAndClosedWithTheCallersDuration) {
  const std::string t0 = now_text();
  // No sessions row with id 1 exists; the events are stored all the same, so a caller gets no
  // error for an unknown session.
  auto a1 = db().open_app_event(1, "Safari", std::string("https://a.example/"), std::string("A"), true);
  auto a2 = db().open_app_event(1, "Xcode", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(a2.value(), a1.value() + 1);
  auto d = db().open_distraction_event(1, "Safari", std::string("https://r.example/"));
  auto d2 = db().open_distraction_event(1, "Steam", std::nullopt);
  auto b = db().open_break_event(1, "sleep");
  ASSERT_TRUE(d.ok() && d2.ok() && b.ok());
  ASSERT_TRUE(db().park_url(1, "https://r.example/").ok());

  // 90 seconds pass between opening and closing, and none of the durations below is 90. That tells
  // a stored caller's value from one worked out from the clock.
  clock_.advance_secs(90);
  const std::string t1 = now_text();
  ASSERT_TRUE(db().close_app_event(a1.value(), 42).ok());
  ASSERT_TRUE(db().close_distraction_event(d.value(), 17, "temp_allow_10m").ok());
  ASSERT_TRUE(db().close_break_event(b.value(), 5).ok());  // the duration is the caller's, not end minus start
  // An UPDATE that matches no row succeeds in SQLite, so a caller cannot learn from the status
  // whether the event existed.
  EXPECT_TRUE(db().close_app_event(999, 1).ok());           // no such row: no error, no change
  EXPECT_TRUE(db().close_distraction_event(999, 1, "returned").ok());

  // Closing fills in the duration and leaves the opening time at t0. The Xcode event was never
  // closed, and its NULL duration marks it as still open.
  EXPECT_EQ(rows("SELECT session_id, app_name, url, title, timestamp, duration_seconds, is_distraction "
                 "FROM app_events ORDER BY id"),
            (Rows{"1|Safari|https://a.example/|A|" + t0 + "|42|1", "1|Xcode|NULL|NULL|" + t0 + "|NULL|0"}));
  EXPECT_EQ(rows("SELECT session_id, app_name, url, timestamp, duration_seconds, resolved_by FROM distraction_events "
                 "ORDER BY id"),
            (Rows{"1|Safari|https://r.example/|" + t0 + "|17|temp_allow_10m", "1|Steam|NULL|" + t0 + "|NULL|NULL"}));
  // Of the three kinds of event closed here, the break alone has an end_time column, so the later
  // time t1 appears just in this row.
  EXPECT_EQ(value("SELECT session_id, start_time, end_time, duration_seconds, reason FROM break_events"),
            "1|" + t0 + "|" + t1 + "|5|sleep");
  EXPECT_EQ(value("SELECT session_id, url, timestamp FROM parked_urls"), "1|https://r.example/|" + t0);
}

TEST_F(StatementsTest, FocusGamingCorrectionAndAnswerRows) {
  const std::string t = now_text();
  ASSERT_TRUE(db().log_focus_mode("on", 1).ok());
  ASSERT_TRUE(db().log_focus_mode("off", 0).ok());
  ASSERT_TRUE(db().log_gaming_flag(3, 2).ok());
  // An absent session id is stored as NULL, not as 0, so a correction or answer given outside a
  // session stays distinct from one that belongs to a session. Booleans are stored as 1 and 0.
  ASSERT_TRUE(db().record_correction(std::nullopt, "reddit.com", "site", true, "panel", 0, 0).ok());
  ASSERT_TRUE(db().record_correction(4, "Steam", "app", false, "block_page", 600, 45).ok());
  ASSERT_TRUE(db().record_end_prompt_answer(std::nullopt, 10, 20, true).ok());
  ASSERT_TRUE(db().record_end_prompt_answer(4, 3000, 400, false).ok());

  EXPECT_EQ(rows("SELECT action, mid_session, timestamp FROM focus_mode_events ORDER BY id"),
            (Rows{"on|1|" + t, "off|0|" + t}));
  EXPECT_EQ(value("SELECT session_id, level, timestamp FROM gaming_flags"), "3|2|" + t);
  EXPECT_EQ(rows("SELECT session_id, ts, target, kind, as_work, source, elapsed_secs, drift_secs FROM corrections "
                 "ORDER BY id"),
            (Rows{"NULL|" + t + "|reddit.com|site|1|panel|0|0", "4|" + t + "|Steam|app|0|block_page|600|45"}));
  EXPECT_EQ(rows("SELECT session_id, asked_at, elapsed_secs, drift_secs, answer FROM end_prompt_answers ORDER BY id"),
            (Rows{"NULL|" + t + "|10|20|1", "4|" + t + "|3000|400|0"}));
}

// The row keeps the larger of the stored and the new level: 3 stays 3 when 2 comes in, and 2
// becomes 3 when 3 comes in. A lower level is no error, the call still succeeds.
TEST_F(StatementsTest, SessionGamingFlagOnlyRises) {
  struct Case {
    int stored, level, expected;
  };
  for (const Case c : {Case{3, 2, 3}, Case{2, 3, 3}, Case{2, 2, 2}, Case{0, 1, 1}}) {
    exec("DELETE FROM sessions; INSERT INTO sessions (id, start_time, max_gaming_flag) VALUES (1, 's', " +
         std::to_string(c.stored) + ");");
    EXPECT_TRUE(db().set_session_gaming_flag(1, c.level).ok());
    EXPECT_EQ(value("SELECT max_gaming_flag FROM sessions"), std::to_string(c.expected))
        << c.stored << " raised to " << c.level;
  }
}

TEST_F(StatementsTest, SettingsUpsertKeepsOneRowPerKey) {
  // A key that is not there is a success without a value. Callers can tell it from a failed read,
  // and from the empty string stored under off_until below.
  auto missing = db().get_setting("arm_minutes");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value(), std::nullopt);

  ASSERT_TRUE(db().set_setting("arm_minutes", "5").ok());
  ASSERT_TRUE(db().set_setting("arm_minutes", "10").ok());
  ASSERT_TRUE(db().set_setting("off_until", "").ok());
  EXPECT_EQ(rows("SELECT key, value FROM settings ORDER BY key"), (Rows{"arm_minutes|10", "off_until|"}));
  EXPECT_EQ(db().get_setting("arm_minutes").value(), "10");
  EXPECT_EQ(db().get_setting("off_until").value(), "");

  // A value stored as something other than text is an error, not a value.
  exec("INSERT INTO settings VALUES ('odd', X'4142');");
  EXPECT_FALSE(db().get_setting("odd").ok());
}

TEST_F(StatementsTest, FreshAiVerdictsRespectAgeAndPromptVersion) {
  constexpr int64_t kMaxAge = 2'592'000;
  db().upsert_ai_classification("at-limit.com", "work", "ai", 4);
  // The clock goes back one second, so the next two rows are older than at-limit.com. With T as
  // the first time, they are stored at T - 1 and the lookups run at T + kMaxAge, which gives ages
  // of kMaxAge and kMaxAge + 1. The limit itself still counts as fresh.
  clock_.advance_secs(-1);
  db().upsert_ai_classification("past-limit.com", "distraction", "ai", 4);
  db().upsert_ai_classification("old-prompt.com", "neutral", "ai", 3);
  clock_.advance_secs(kMaxAge + 1);  // at-limit is exactly kMaxAge old, past-limit one second more

  EXPECT_EQ(db().get_ai_classification_fresh("at-limit.com", 4, kMaxAge), "work");
  EXPECT_EQ(db().get_ai_classification_fresh("past-limit.com", 4, kMaxAge), std::nullopt);
  // This lookup ignores age and prompt version, so a verdict too old for the fresh lookup can
  // still be had as a fallback.
  EXPECT_EQ(db().get_ai_classification_any("past-limit.com"), "distraction");
  // Ten times the limit takes age out of the question, so the prompt version alone decides: asking
  // for 4 misses the row stored under 3.
  EXPECT_EQ(db().get_ai_classification_fresh("old-prompt.com", 4, 10 * kMaxAge), std::nullopt);
  EXPECT_EQ(db().get_ai_classification_fresh("old-prompt.com", 3, 10 * kMaxAge), "neutral");
  EXPECT_EQ(db().get_ai_classification_any("old-prompt.com"), "neutral");
  EXPECT_EQ(db().get_ai_classification_any("never.com"), std::nullopt);
}

TEST_F(StatementsTest, AiUpsertReplacesTheRowAndListingsAreNewestFirst) {
  db().upsert_ai_classification("a.com", "work", "ai", 3);
  clock_.advance_secs(10);
  // The domain is the key, so the second call overwrites the verdict, time, source and version of
  // the first and the count stays 1.
  db().upsert_ai_classification("a.com", "distraction", "manual", 4);
  EXPECT_EQ(db().count_ai_classifications(), 1);
  EXPECT_EQ(rows("SELECT domain, classification, timestamp, source, prompt_version FROM ai_classifications"),
            (Rows{"a.com|distraction|" + std::to_string(clock_.now_unix()) + "|manual|4"}));

  exec("DELETE FROM ai_classifications; INSERT INTO ai_classifications (domain, classification, timestamp, source) "
       "VALUES ('app:steam', 'distraction', 5, NULL);");
  // The 599 rows get the times 1000 to 1598, and the row with time 5 is the oldest of 600. The
  // newest 500 therefore run from s598 down to s99, as 598 - 499 = 99.
  for (int i = 0; i < 599; ++i) {
    exec("INSERT INTO ai_classifications (domain, classification, timestamp, prompt_version) VALUES ('s" +
         std::to_string(i) + ".com', 'work', " + std::to_string(1000 + i) + ", 4);");
  }
  EXPECT_EQ(db().count_ai_classifications(), 600);
  const auto entries = db().ai_cache_entries(500);
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front(), (AiCacheEntry{"s598.com", "work", "ai", 4, 1598}));
  EXPECT_EQ(entries.back().site, "s99.com");
  const auto all = db().ai_cache_entries(1000);
  ASSERT_EQ(all.size(), 600u);
  // This row was inserted without a prompt version, so it shows the column's default of 0.
  EXPECT_EQ(all.back(), (AiCacheEntry{"app:steam", "distraction", "ai", 0, 5}));  // a NULL source reads "ai"
}

TEST_F(StatementsTest, AiCacheRowAgeAndJson) {
  const int64_t now = 1'700'000'000;
  struct Case {
    int64_t stored_at, age_days;
  };
  // Age is counted in full days: 47 hours are 169200 seconds, less than two times 86400, and give
  // 1. A time 500 seconds ahead of now, as after a clock change, gives 0 and not a negative age.
  for (const Case c : {Case{now - 60, 0}, Case{now - 47 * 3600, 1}, Case{now - 86400, 1}, Case{now + 500, 0}}) {
    EXPECT_EQ(ai_cache_row({"a.com", "work", "ai", 4, c.stored_at}, now).age_days, c.age_days) << c.stored_at;
  }
  EXPECT_EQ(ordered_json(ai_cache_row({"app:steam", "distraction", "ai", 4, now - 3 * 86400}, now)).dump(),
            R"({"domain":"app:steam","tier":"distraction","source":"ai","promptVersion":4,"ageDays":3})");
}

TEST_F(StatementsTest, ClassificationFeedbackCarriesNoIdentity) {
  db().insert_classification_feedback("reddit.com", "distraction", "work");
  // SELECT * is used on purpose: the whole row is the two verdicts, the domain and the time, so a
  // column added to the table, such as a session id, would make this comparison fail.
  EXPECT_EQ(value("SELECT * FROM classification_feedback"),
            "reddit.com|distraction|work|" + std::to_string(clock_.now_unix()));
}

}  // namespace
}  // namespace zuvra::testing
