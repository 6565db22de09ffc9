// Opening the database: file and directory modes, write-ahead logging, schema, column migrations, indexes and
// the repair of sessions that an earlier run left open; the look for damaged pages; the close at exit.
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/time_text.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// How long the merge of the write-ahead log at close waits for another connection's reader.
constexpr std::chrono::milliseconds kCloseReaderWait{2000};

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  start_time TEXT NOT NULL,
  end_time TEXT,
  duration_seconds INTEGER,
  ended_by TEXT,
  focus_mode INTEGER NOT NULL DEFAULT 0,
  max_gaming_flag INTEGER NOT NULL DEFAULT 0,
  paused_at TEXT,
  sleep_timestamp TEXT,
  resume_count INTEGER NOT NULL DEFAULT 0,
  paused_elapsed_secs INTEGER,
  pause_duration_secs INTEGER,
  pauses_used INTEGER
);
CREATE TABLE IF NOT EXISTS app_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER REFERENCES sessions(id) ON DELETE CASCADE,
  app_name TEXT NOT NULL,
  url TEXT,
  title TEXT,
  timestamp TEXT NOT NULL,
  duration_seconds INTEGER,
  is_distraction INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS distraction_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER REFERENCES sessions(id) ON DELETE CASCADE,
  app_name TEXT NOT NULL,
  url TEXT,
  timestamp TEXT,
  duration_seconds INTEGER,
  resolved_by TEXT
);
CREATE TABLE IF NOT EXISTS break_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER REFERENCES sessions(id) ON DELETE CASCADE,
  start_time TEXT NOT NULL,
  end_time TEXT,
  duration_seconds INTEGER,
  reason TEXT NOT NULL DEFAULT 'idle'
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS parked_urls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER REFERENCES sessions(id) ON DELETE CASCADE,
  url TEXT NOT NULL,
  timestamp TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS gaming_flags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER REFERENCES sessions(id) ON DELETE CASCADE,
  level INTEGER NOT NULL,
  timestamp TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS focus_mode_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  action TEXT NOT NULL,
  mid_session INTEGER NOT NULL DEFAULT 0,
  timestamp TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS break_enforcement (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER REFERENCES sessions(id) ON DELETE CASCADE,
  trigger_time TEXT NOT NULL,
  snooze_count INTEGER NOT NULL DEFAULT 0,
  break_taken INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS ai_classifications (
  domain TEXT PRIMARY KEY,
  classification TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  source TEXT DEFAULT 'ai',
  prompt_version INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS classification_feedback (
  domain TEXT NOT NULL,
  ai_said TEXT NOT NULL,
  user_said TEXT NOT NULL,
  timestamp INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS research_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER REFERENCES sessions(id) ON DELETE CASCADE,
  start_time TEXT NOT NULL,
  end_time TEXT,
  ended_by TEXT
);
CREATE TABLE IF NOT EXISTS corrections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER REFERENCES sessions(id) ON DELETE SET NULL,
  ts TEXT NOT NULL,
  target TEXT NOT NULL,
  kind TEXT NOT NULL,
  as_work INTEGER NOT NULL,
  source TEXT NOT NULL,
  elapsed_secs INTEGER NOT NULL DEFAULT 0,
  drift_secs INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS end_prompt_answers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER REFERENCES sessions(id) ON DELETE SET NULL,
  asked_at TEXT NOT NULL,
  elapsed_secs INTEGER NOT NULL,
  drift_secs INTEGER NOT NULL,
  answer INTEGER NOT NULL
);
)sql";

// Columns that files written by earlier versions lack. Each runs on every open; in a current file it fails as a
// duplicate column, which is the normal case.
constexpr std::string_view kMigrations[] = {
    "ALTER TABLE distraction_events ADD COLUMN timestamp TEXT",
    "ALTER TABLE ai_classifications ADD COLUMN prompt_version INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN focus_mode INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN max_gaming_flag INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN paused_at TEXT",
    "ALTER TABLE sessions ADD COLUMN sleep_timestamp TEXT",
    "ALTER TABLE sessions ADD COLUMN resume_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN paused_elapsed_secs INTEGER",
    "ALTER TABLE sessions ADD COLUMN pause_duration_secs INTEGER",
    "ALTER TABLE sessions ADD COLUMN pauses_used INTEGER",
};

// The history's per-session distraction lookups, and the sessions still open, so that the repair at every start
// finds them without reading every session (built once, on the first open of a file without it). An index holds
// no data of its own; a failure only makes things slower. The history scans sessions newest first by id, so files
// of earlier versions lose their index on the start time, which nothing reads and every session write kept up to
// date.
constexpr std::string_view kIndexes[] = {
    "DROP INDEX IF EXISTS sessions_by_start_time",
    "CREATE INDEX IF NOT EXISTS distraction_events_by_session ON distraction_events(session_id, app_name)",
    "CREATE INDEX IF NOT EXISTS sessions_unfinished ON sessions(id) WHERE end_time IS NULL",
};

constexpr std::string_view kRepair =
    "UPDATE sessions SET end_time=?1, ended_by='interrupted' WHERE end_time IS NULL AND paused_at IS NULL";

DbStatus exec_batch(sqlite3* db, std::string_view sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  DbError e{rc, message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return e;
}

bool is_duplicate_column(const DbError& e) { return e.message.starts_with("duplicate column name"); }

// Runs the column migrations and the indexes: the statements that failed (but for the usual duplicate column),
// with their errors.
std::vector<std::pair<std::string_view, DbError>> run_migrations(sqlite3* db) {
  std::vector<std::pair<std::string_view, DbError>> failed;
  for (std::string_view m : kMigrations) {
    DbStatus s = exec_batch(db, m);
    if (!s && !is_duplicate_column(s.error())) failed.emplace_back(m, s.error());
  }
  for (std::string_view index : kIndexes) {
    if (DbStatus s = exec_batch(db, index); !s) failed.emplace_back(index, s.error());
  }
  return failed;
}

void log_failures(const std::vector<std::pair<std::string_view, DbError>>& failed) {
  for (const auto& [sql, e] : failed) {
    if (sql.starts_with("ALTER")) {
      log_ts("SQLite migration failed ({}): {}", sql, e.message);
    } else {
      log_ts("SQLite index not created ({}): {}", sql, e.message);
    }
  }
}

// The migrations and indexes in one transaction. A full or failing disk may roll the whole transaction back
// (SQLITE_FULL, IOERR, BUSY, NOMEM), at a statement or at the commit: then each is tried on its own, and what still
// cannot be made is logged. The program goes on with what the file has.
void bring_up_to_date(sqlite3* db) {
  if (!exec_batch(db, "BEGIN")) {
    log_failures(run_migrations(db));
    return;
  }
  const auto failed = run_migrations(db);
  DbStatus committed = sqlite3_get_autocommit(db) == 0
                           ? exec_batch(db, "COMMIT")
                           : DbStatus(DbError{SQLITE_ABORT, "the transaction was rolled back"});
  if (committed) {
    log_failures(failed);
    return;
  }
  if (sqlite3_get_autocommit(db) == 0) (void)exec_batch(db, "ROLLBACK");
  log_ts("SQLite migrations not committed ({}) - trying each on its own", committed.error().message);
  log_failures(run_migrations(db));
}

// A connection in write-ahead-log mode; `exclusive` keeps the file locked to it, the log's index in its memory.
DbResult<sqlite3*> connect(const std::filesystem::path& path, bool exclusive) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  DbStatus s = rc == SQLITE_OK ? DbStatus() : DbStatus(db_error(db, rc));
  if (s && exclusive) s = exec_batch(db, "PRAGMA locking_mode=EXCLUSIVE;");
  if (s) s = exec_batch(db, "PRAGMA journal_mode=WAL;");
  if (!s) {
    sqlite3_close_v2(db);
    return s.error();
  }
  return db;
}

}  // namespace

DbResult<Storage> Storage::open(const std::filesystem::path& path) {
  // The database holds every tab address and title: a directory of our own making is private, and so is the file.
  const std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) ensure_private_dir(dir);
  create_private_file(path);  // a failure shows in the open below

  DbResult<sqlite3*> connected = connect(path, false);
  // A full disk leaves no room for the shared-memory index of the write-ahead log, and the first read fails with
  // an I/O error. Then this run keeps the file to itself and holds that index in its own memory: what the file has
  // can still be read, and the writes fail one by one.
  if (!connected && (connected.error().code & 0xff) == SQLITE_IOERR) {
    log_ts("SQLite: no shared memory for the log ({}) - this run keeps the database to itself",
           connected.error().message);
    connected = connect(path, true);
  }
  if (!connected) return connected.error();
  sqlite3* db = connected.value();
  Storage storage(db);  // closes the connection on every early return below

  // The schema in one transaction, so a new file is made with one sync to disk, not one for each table. Without
  // its tables the program cannot run.
  if (DbStatus s = exec_batch(db, "BEGIN"); !s) return s.error();
  if (DbStatus s = exec_batch(db, kSchema); !s) {
    (void)exec_batch(db, "ROLLBACK");
    return s.error();
  }
  if (DbStatus s = exec_batch(db, "COMMIT"); !s) {
    if (sqlite3_get_autocommit(db) == 0) (void)exec_batch(db, "ROLLBACK");
    return s.error();
  }
  bring_up_to_date(db);
  // A damaged page under the sessions must not keep the program from starting: what can be read is still used.
  if (DbStatus s = storage.run(kRepair, to_rfc3339(clock().now_local())); !s) {
    log_ts("SQLite repair of unfinished sessions failed: {}", s.error().message);
  }
  return storage;
}

std::string database_damage(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return why;
  }
  Storage storage(db);
  DbResult<Statement> st = storage.prepare("PRAGMA quick_check(3)");
  if (!st) return st.error().message;
  std::string found;
  while (true) {
    DbResult<bool> row = st.value().step();
    if (!row) return row.error().message;
    if (!row.value()) break;
    const std::string line = st.value().text_at(0).value_or("");
    if (line == "ok") continue;
    found += (found.empty() ? "" : "; ") + line;
  }
  return found;
}

void report_database_damage(const std::filesystem::path& path) {
  if (const std::string found = database_damage(path); !found.empty()) {
    log_ts("SQLite integrity check failed: {}", found);
  }
}

void Storage::close() {
  if (db_ == nullptr) return;
  // Merges the write-ahead log into the file and empties it; closing the last connection then removes it. A reader
  // of its own still at work (the damage check started after start-up reads the whole file) is waited for a while:
  // without the wait the log stays behind.
  sqlite3_busy_timeout(db_, static_cast<int>(kCloseReaderWait.count()));
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Storage::Storage(Storage&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Storage& Storage::operator=(Storage&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Storage::~Storage() { sqlite3_close_v2(db_); }

DbStatus Storage::end_transaction(DbStatus writes) {
  const bool open = db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
  if (writes && !open) writes = DbError{SQLITE_ABORT, "the transaction was rolled back"};
  if (writes) writes = run("COMMIT");
  if (!writes && db_ != nullptr && sqlite3_get_autocommit(db_) == 0) (void)run("ROLLBACK");
  return writes;
}

int64_t Storage::last_insert_rowid() const { return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0; }

}  // namespace zuvra
