/*
 * Opens database files in different states and checks what the open creates, adds, repairs,
 * tolerates or refuses. A typical test prepares a file with plain SQL or raw bytes, calls
 * Storage::open on it, and then reads the result through a separate connection and the log file.
 * Tests that look at the log point it at their own temp directory before the first open. The
 * scripted clock makes the end times written by the repair predictable.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "db_fixture.h"
#include "support/damaged_db.h"
#include "support/file_faults.h"

namespace zuvra::testing {
namespace {

std::string columns(const std::filesystem::path& db, const std::string& table) {
  std::string out;
  for (const std::string& name : raw_rows(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    out += (out.empty() ? "" : ",") + name;
  }
  return out;
}

// Everything a reopen could change: the schema text and every session row.
std::vector<std::string> snapshot(const std::filesystem::path& db) {
  // The `sql` column holds the text of each CREATE statement, so an added column or index shows up
  // here even when no row changed. Both queries are sorted, which keeps two snapshots comparable.
  auto all = raw_rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  for (const std::string& r : raw_rows(db, "SELECT * FROM sessions ORDER BY id")) all.push_back(r);
  return all;
}

// With the fixture's open switched off, `storage_` stays empty, so db() must not be used in these
// tests. They work on path() and on a Storage of their own.
class OpenTest : public DbTest {
 protected:
  void SetUp() override {}  // each test opens for itself
  // A log that was never written reads as empty text, so a test that expects "" also passes when
  // no log file exists.
  std::string log_text() { return read_file(dir_ / "zuvra.log").value_or(""); }
};

TEST_F(OpenTest, NewFileHasEveryTableInWalModeWithPrivateModes) {
  const auto db_path = dir_ / "a" / "b" / "zuvra.db";
  // `opened` has to live to the end of the test: SQLite removes the -wal file when the last
  // connection closes, and its mode is checked below.
  auto opened = Storage::open(db_path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;

  EXPECT_EQ(file_mode(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(file_mode(db_path), 0600u);
  ASSERT_TRUE(std::filesystem::exists(db_path.string() + "-wal"));
  EXPECT_EQ(file_mode(db_path.string() + "-wal"), 0600u);
  // WAL mode is recorded in the file itself, so a connection that never asked for it reports it
  // too.
  EXPECT_EQ(raw_value(db_path, "PRAGMA journal_mode"), "wal");

  // The tables stand in the order of their creation, because the names are later compared with
  // sqlite_master sorted by rowid. A new table must be entered at its place in that order, with
  // its columns in declared order.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sessions",
       "id,start_time,end_time,duration_seconds,ended_by,focus_mode,max_gaming_flag,paused_at,sleep_timestamp,"
       "resume_count,paused_elapsed_secs,pause_duration_secs,pauses_used"},
      {"app_events", "id,session_id,app_name,url,title,timestamp,duration_seconds,is_distraction"},
      {"distraction_events", "id,session_id,app_name,url,timestamp,duration_seconds,resolved_by"},
      {"break_events", "id,session_id,start_time,end_time,duration_seconds,reason"},
      {"settings", "key,value"},
      {"parked_urls", "id,session_id,url,timestamp"},
      {"gaming_flags", "id,session_id,level,timestamp"},
      {"focus_mode_events", "id,action,mid_session,timestamp"},
      {"break_enforcement", "id,session_id,trigger_time,snooze_count,break_taken"},
      {"ai_classifications", "domain,classification,timestamp,source,prompt_version"},
      {"classification_feedback", "domain,ai_said,user_said,timestamp"},
      {"research_sessions", "id,session_id,start_time,end_time,ended_by"},
      {"corrections", "id,session_id,ts,target,kind,as_work,source,elapsed_secs,drift_secs"},
      {"end_prompt_answers", "id,session_id,asked_at,elapsed_secs,drift_secs,answer"},
  };
  std::vector<std::string> names;
  for (const auto& [table, cols] : expected) {
    names.push_back(table);
    EXPECT_EQ(columns(db_path, table), cols) << table;
  }
  // The name filter leaves out SQLite's own tables, such as sqlite_sequence, which exists as soon
  // as a table uses AUTOINCREMENT.
  EXPECT_EQ(raw_rows(db_path, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY rowid"),
            names);
  // Declared defaults that rows rely on.
  EXPECT_EQ(raw_rows(db_path, "SELECT name, dflt_value, \"notnull\" FROM pragma_table_info('sessions') "
                              "WHERE dflt_value IS NOT NULL ORDER BY cid"),
            (std::vector<std::string>{"focus_mode|0|1", "max_gaming_flag|0|1", "resume_count|0|1"}));
  // dflt_value is the SQL text of the default, so the quotes belong to the expected string.
  EXPECT_EQ(raw_value(db_path, "SELECT dflt_value FROM pragma_table_info('break_events') WHERE name='reason'"),
            "'idle'");
}

TEST_F(OpenTest, ExistingFileIsTightenedTo0600) {
  // An empty file is a valid empty database to SQLite, so the open takes it over rather than
  // creating it; its mode must be narrowed all the same.
  write_text(path(), "", 0644);
  ASSERT_TRUE(Storage::open(path()).ok());
  EXPECT_EQ(file_mode(path()), 0600u);
}

TEST_F(OpenTest, DamagedPagesAreFoundByTheLookAfterOpenNotByTheOpen) {
  set_log_dir(dir_.path());
  ASSERT_TRUE(Storage::open(path()).ok());
  // 3000 rows spread the table over many pages, so the file reaches well past the place that is
  // overwritten below.
  raw_rows(path(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                   "INSERT INTO app_events (app_name, timestamp) SELECT 'Some App ' || i, 'then' FROM n");
  // Brings the pages into the main file. A copy left in the write-ahead log would be read in place
  // of the page damaged below and hide the damage.
  raw_rows(path(), "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(database_damage(path()), "");
  report_database_damage(path());
  EXPECT_EQ(log_text().find("integrity"), std::string::npos) << "a sound file says nothing";
  {
    // With pages of 4096 bytes, offset 4096 * 8 = 32768 is the start of page 9, as pages count
    // from 1, and exactly one page is overwritten. The stream closes at the end of the block, so
    // the bytes are in the file before the next open.
    std::fstream f(path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 8);
    const std::string garbage(4096, '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // The open reads no more than it needs: start-up does not wait for a look at every page.
  ASSERT_TRUE(Storage::open(path()).ok());
  EXPECT_EQ(log_text().find("integrity"), std::string::npos);
  EXPECT_NE(database_damage(path()), "");
  report_database_damage(path());
  const std::string log = log_text();
  const std::string said = "] [Zuvra] SQLite integrity check failed: ";
  const size_t at = log.find(said);
  // One failure line must be there and no second one: neither the report on the sound file nor the
  // two opens may have added any.
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(said, at + 1), std::string::npos) << log;
}

// A damaged page under the sessions table: the repair fails, is logged, and the file opens all the same; the
// history says it cannot be read rather than that there is none, and the other tables still work.
TEST_F(OpenTest, ADamagedSessionsTableStillOpensAndTheHistoryFailsRatherThanEmpty) {
  set_log_dir(dir_.path());
  ASSERT_TRUE(Storage::open(path()).ok());
  // All 500 sessions have an end, so none of them needs the repair; what fails later is the
  // reading of the pages, not the closing of a session.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
       "INSERT INTO sessions (start_time, end_time, duration_seconds, ended_by) "
       "SELECT 'start ' || i, 'end', 60, 'manual' FROM n");
  // Both the table and the index are damaged. The index covers just sessions without an end and is
  // empty here, so a repair that looked there alone would find nothing to do and never meet the
  // damaged table.
  damage_table(path(), "sessions");
  damage_table(path(), "sessions_unfinished");  // and the index of its open sessions

  auto opened = Storage::open(path());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_NE(log_text().find("] [Zuvra] SQLite repair of unfinished sessions failed: database disk image is malformed"),
            std::string::npos)
      << log_text();
  const auto history = opened.value().session_history(50);
  ASSERT_FALSE(history.ok());
  EXPECT_EQ(history.error().message, "database disk image is malformed");
  // Settings lie on pages of their own, so writing and reading them works on the same connection
  // that has just failed on the sessions.
  EXPECT_TRUE(opened.value().set_setting("arm_minutes", "3").ok());
  EXPECT_EQ(opened.value().get_setting("arm_minutes").value(), std::optional<std::string>("3"));
}

// At exit the write-ahead log is merged into the file and removed with the last connection.
TEST_F(OpenTest, CloseMergesTheWriteAheadLog) {
  auto opened = Storage::open(path());
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened.value().set_setting("arm_minutes", "3").ok());
  const std::filesystem::path wal = path().string() + "-wal";
  // Shows that the write is still in the log at this point; without it the later checks could pass
  // although close() had nothing to merge.
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  opened.value().close();
  EXPECT_FALSE(std::filesystem::exists(wal));
  EXPECT_FALSE(opened.value().set_setting("arm_minutes", "4").ok()) << "a closed connection writes nothing";
  // The log is gone by now, so this value can come from the main file alone. It is 3, which also
  // shows that the refused write of 4 left no trace.
  EXPECT_EQ(raw_value(path(), "SELECT value FROM settings WHERE key = 'arm_minutes'"), "3");
}

// The parent of the database is a regular file, so its directory cannot be made. The open must
// hand back an error with a text.
TEST_F(OpenTest, PathUnderAFileFails) {
  write_text(dir_ / "plain", "not a directory");
  auto opened = Storage::open(dir_ / "plain" / "zuvra.db");
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().message.empty());
}

TEST_F(OpenTest, OlderFileGainsMissingColumnsWithTheirDefaults) {
  set_log_dir(dir_.path());
  // exec() uses a plain SQLite connection, which creates a missing file but not its missing
  // directory, so the empty file is made first.
  write_text(path(), "");
  exec(
      "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, start_time TEXT NOT NULL, end_time TEXT, "
      "  duration_seconds INTEGER, ended_by TEXT);"
      "INSERT INTO sessions (start_time, end_time, duration_seconds, ended_by) "
      "  VALUES ('2025-01-01T10:00:00+01:00', '2025-01-01T11:00:00+01:00', 3600, 'manual');"
      "CREATE TABLE distraction_events (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER, "
      "  app_name TEXT NOT NULL, url TEXT, duration_seconds INTEGER, resolved_by TEXT);"
      "INSERT INTO distraction_events (session_id, app_name) VALUES (1, 'Safari');"
      "CREATE TABLE ai_classifications (domain TEXT PRIMARY KEY, classification TEXT NOT NULL, "
      "  timestamp INTEGER NOT NULL, source TEXT DEFAULT 'ai');"
      "INSERT INTO ai_classifications VALUES ('reddit.com', 'distraction', 1700000000, 'ai');"
      "CREATE INDEX sessions_by_start_time ON sessions(start_time);");

  // The three old tables are extended in place and the eleven others are created, 14 in all. The
  // rows already there must keep their values.
  auto opened = Storage::open(path());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(columns(path(), "sessions"),
            "id,start_time,end_time,duration_seconds,ended_by,focus_mode,max_gaming_flag,paused_at,sleep_timestamp,"
            "resume_count,paused_elapsed_secs,pause_duration_secs,pauses_used");
  // The columns added to the old row hold 0 where a default is declared and NULL elsewhere. The
  // end time is unchanged, since the repair passes over finished sessions.
  EXPECT_EQ(value("SELECT focus_mode, max_gaming_flag, paused_at, sleep_timestamp, resume_count, "
                  "paused_elapsed_secs, pause_duration_secs, pauses_used, end_time FROM sessions"),
            "0|0|NULL|NULL|0|NULL|NULL|NULL|2025-01-01T11:00:00+01:00");
  // ALTER TABLE appends, so `timestamp` is last here but stands before duration_seconds in a new
  // file. Statements on this table must therefore name their columns and not count on positions.
  EXPECT_EQ(columns(path(), "distraction_events"), "id,session_id,app_name,url,duration_seconds,resolved_by,timestamp");
  EXPECT_EQ(value("SELECT timestamp FROM distraction_events"), "NULL");
  EXPECT_EQ(columns(path(), "ai_classifications"), "domain,classification,timestamp,source,prompt_version");
  // The verdict carries over as version 0, so a fresh lookup that asks for a later prompt version
  // does not take it, while the row itself is kept.
  EXPECT_EQ(value("SELECT prompt_version FROM ai_classifications"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), "14");
  // The start-time index of earlier versions serves no query and is dropped.
  EXPECT_EQ(value("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='index' AND name NOT "
                  "LIKE 'sqlite_%' ORDER BY name)"),
            "distraction_events_by_session,sessions_unfinished");
  // Every migration applied, none failed: nothing to log.
  EXPECT_EQ(log_text(), "");
}

TEST_F(OpenTest, AMigrationFailureOtherThanADuplicateColumnIsLogged) {
  set_log_dir(dir_.path());
  write_text(path(), "");
  // A view under the table's name keeps the table from being created, and a view cannot take a new
  // column. That makes one migration fail for a reason other than a column that is already there.
  exec("CREATE VIEW ai_classifications AS SELECT 'x' AS domain;");
  ASSERT_TRUE(Storage::open(path()).ok());
  const std::string log = log_text();
  EXPECT_NE(log.find("SQLite migration failed (ALTER TABLE ai_classifications ADD COLUMN prompt_version INTEGER NOT "
                     "NULL DEFAULT 0): Cannot add a column to a view"),
            std::string::npos)
      << log;
  // The other tables are made new with their full columns. Adding a column that exists is an
  // expected outcome, so it must not fill the log at each start.
  EXPECT_EQ(log.find("duplicate column"), std::string::npos) << log;
}

TEST_F(OpenTest, RepairClosesOnlyUnfinishedUnpausedSessionsAndAReopenChangesNothing) {
  set_log_dir(dir_.path());
  {
    auto opened = Storage::open(path());
    ASSERT_TRUE(opened.ok());
  }
  // One row for each state: finished, left open, paused, and ended with paused_at still set. Just
  // row 2 is to be closed; row 3 must stay open so that it can be resumed, and row 4 already has
  // its end.
  exec(
      "INSERT INTO sessions (id, start_time, end_time, duration_seconds, ended_by) "
      "  VALUES (1, 's1', 'e1', 100, 'manual');"
      "INSERT INTO sessions (id, start_time) VALUES (2, 's2');"
      "INSERT INTO sessions (id, start_time, paused_at, sleep_timestamp) VALUES (3, 's3', 'p3', 'z3');"
      "INSERT INTO sessions (id, start_time, end_time, ended_by, paused_at) VALUES (4, 's4', 'e4', 'away', 'p4');");
  // An hour passes, so the end time given to row 2 is the time of the reopening and cannot be
  // mistaken for that of the first open. Its duration stays NULL, since nobody knows how long it
  // really ran.
  clock_.advance_secs(3600);
  const std::string now = now_text();
  ASSERT_TRUE(Storage::open(path()).ok());
  EXPECT_EQ(rows("SELECT id, end_time, duration_seconds, ended_by, paused_at FROM sessions ORDER BY id"),
            (std::vector<std::string>{"1|e1|100|manual|NULL", "2|" + now + "|NULL|interrupted|NULL",
                                      "3|NULL|NULL|NULL|p3", "4|e4|NULL|away|p4"}));

  const auto before = snapshot(path());
  // The clock moves again so that a second repair of the same row would write a different time and
  // show up in the snapshot.
  clock_.advance_secs(60);
  ASSERT_TRUE(Storage::open(path()).ok());
  EXPECT_EQ(snapshot(path()), before);
  EXPECT_EQ(log_text(), "");
}

TEST_F(OpenTest, TheFirstStartAfterAnUpgradeOnAFullDiskGoesOnWithWhatTheFileHas) {
  set_log_dir(dir_.path());
  SmallFilesystem disk(dir_ / "disk");
  // The test needs a small file system of its own to fill; where that cannot be mounted it is
  // skipped, not failed.
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const auto file = disk.path() / "zuvra.db";
  // A file of the earlier version: its data, and not yet the indexes this version adds.
  {
    auto opened = Storage::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Storage& db = opened.value();
    ASSERT_TRUE(db.set_setting("arm_minutes", "7"));
    // The session is left without an end, so the next open has a repair to write as well as two
    // indexes to build, and both need room.
    ASSERT_TRUE(db.run("INSERT INTO sessions (start_time) VALUES ('2025-03-03T09:00:00+01:00')"));
    ASSERT_TRUE(db.run("DROP INDEX sessions_unfinished"));
    ASSERT_TRUE(db.run("DROP INDEX distraction_events_by_session"));
    // Closing merges the write-ahead log into the file before the disk is filled, so the setting
    // and the session do not depend on a log that still has to be merged.
    db.close();
  }
  disk.fill();

  {
    auto opened = Storage::open(file);
    // Neither the missing index nor the failed repair may stop the open: the program still starts
    // and can read its settings.
    ASSERT_TRUE(opened.ok()) << opened.error().message << "\n" << log_text();
    // What the file has is read as before.
    EXPECT_EQ(opened.value().get_setting("arm_minutes").value(), std::optional<std::string>("7"));
    const std::string log = log_text();
    EXPECT_NE(log.find("SQLite index not created (CREATE INDEX IF NOT EXISTS sessions_unfinished ON sessions(id) WHERE "
                       "end_time IS NULL): "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SQLite repair of unfinished sessions failed: "), std::string::npos) << log;
    // Writes fail one by one, and say why.
    const DbStatus write = opened.value().set_setting("arm_minutes", "9");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code, 13) << write.error().message;  // SQLITE_FULL
  }

  // Once there is room, the next start makes what is missing.
  disk.free_up();
  // Both steps run at each open and not just on a new file, which is why a start that failed to do
  // them needs no separate recovery.
  ASSERT_TRUE(Storage::open(file).ok());
  EXPECT_EQ(raw_value(file, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN "
                            "('sessions_unfinished','distraction_events_by_session')"),
            "2");
  EXPECT_EQ(raw_value(file, "SELECT ended_by FROM sessions"), "interrupted");
  // Still 7: the write of 9 failed on the full disk and left the old value whole.
  EXPECT_EQ(raw_value(file, "SELECT value FROM settings WHERE key='arm_minutes'"), "7");
}

}  // namespace
}  // namespace zuvra::testing
