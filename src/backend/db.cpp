/*
 * Wraps one SQLite connection so that callers work with bound values and exceptions instead of
 * result codes. Db::prepare lends out a compiled statement as a Stmt, whose destructor gives it
 * back; Db::run does the whole round for statements without wanted rows, and Transaction is built
 * on it. The in_use flag shared by a Stmt and its Kept entry stops one compiled statement from
 * serving two callers at once. Each Stmt must be gone before its Db is destroyed.
 */
#include "backend/db.h"

#include <algorithm>
#include <thread>

#include "base/files.h"

namespace zuvra::backend {

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  // When compiling fails SQLite sets the statement to null, so there is nothing to finalize
  // although the destructor will not run.
  if (rc != SQLITE_OK) throw DbError(rc, sqlite3_errmsg(db));
}

Stmt::Stmt(sqlite3* db, sqlite3_stmt* kept, bool* in_use) : db_(db), st_(kept), in_use_(in_use) { *in_use_ = true; }

Stmt::~Stmt() {
  if (in_use_ == nullptr) {
    sqlite3_finalize(st_);
    return;
  }
  // Reset ends the statement's read of the file; the values bound are not left for its next use.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  *in_use_ = false;
}

Stmt& Stmt::bind(int index, const DbValue& value) {
  int rc = SQLITE_OK;
  if (const auto* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(st_, index, *i);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's value may be gone before step()
    // runs.
    rc = sqlite3_bind_text(st_, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  } else {
    rc = sqlite3_bind_null(st_, index);
  }
  if (rc != SQLITE_OK) throw DbError(rc, sqlite3_errmsg(db_));
  return *this;
}

bool Stmt::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(rc, sqlite3_errmsg(db_));
}

DbValue Stmt::column(int index) const {
  switch (sqlite3_column_type(st_, index)) {
    case SQLITE_NULL:
      return std::monostate{};
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(st_, index));
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, index));
      // The length is asked after sqlite3_column_text, because that call may convert the value,
      // and the byte count must be that of the converted text.
      return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, index)));
    }
  }
}

std::optional<std::string> Stmt::text(int index) const {
  const DbValue v = column(index);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

std::optional<int64_t> Stmt::integer(int index) const {
  const DbValue v = column(index);
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}

Db::Db(const std::filesystem::path& file) {
  if (!create_private_file(file)) throw DbError(SQLITE_CANTOPEN, "cannot create " + file.string());
  const int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The handle can exist even when opening fails: its message is read first, then it is closed
    // here, since the destructor does not run for a constructor that throws.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
    sqlite3_close(db_);
    throw DbError(rc, message);
  }
  sqlite3_busy_handler(db_, &Db::wait_while_busy, this);
  exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  // A signed-in program writes a little every few seconds: merge the log every 64 pages, not the 1,000 the library
  // waits for, and keep the file it leaves that small.
  exec("PRAGMA wal_autocheckpoint=64; PRAGMA journal_size_limit=262144;");
}

// SQLite calls this while another connection holds the lock a statement needs, `count` times before in this wait:
// true (1) tries again after a short sleep, false (0) gives up.
int Db::wait_while_busy(void* self, int count) {
  auto* db = static_cast<Db*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) db->busy_since_ = now;
  const auto until = std::min(db->busy_since_ + kBusyWait, db->busy_deadline_);
  if (now >= until) return 0;
  // The sleeps double as 1, 2, 4, 8, 16 and 32 ms, then stay at 32. The line below cuts the last
  // one so that it does not run past the limit.
  const std::chrono::steady_clock::duration sleep = std::chrono::milliseconds(1 << std::min(count, 5));  // to 32 ms
  std::this_thread::sleep_for(std::min(sleep, until - now));
  return 1;
}

void Db::checkpoint() { sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); }

Db::~Db() {
  // sqlite3_close refuses while statements are still open, so the kept ones are finalized first.
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.st);
  sqlite3_close(db_);
}

Stmt Db::prepare(std::string_view sql) {
  const std::string text(sql);
  if (const auto it = kept_.find(text); it != kept_.end()) {
    if (it->second.in_use) return Stmt(db_, sql);
    return Stmt(db_, it->second.st, &it->second.in_use);
  }
  if (kept_.size() >= kKeptStatements) return Stmt(db_, sql);
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                    nullptr);
  if (rc != SQLITE_OK) throw DbError(rc, sqlite3_errmsg(db_));
  // The entry is made only after compiling succeeded, so a faulty text leaves nothing behind in
  // the map.
  Kept& kept = kept_[text];
  kept.st = st;
  return Stmt(db_, kept.st, &kept.in_use);
}

void Db::exec(std::string_view sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "exec failed";
    sqlite3_free(error);
    throw DbError(rc, message);
  }
}

int64_t Db::run(std::string_view sql, const std::vector<DbValue>& values) {
  Stmt st = prepare(sql);
  for (size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
  while (st.step()) {
  }
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE, so the result means nothing
  // after a BEGIN or COMMIT.
  return sqlite3_changes64(db_);
}

// IMMEDIATE takes the write lock at the start, so any waiting happens here and not between a read
// and the write that depends on it. Transactions do not nest: a second BEGIN throws.
Transaction::Transaction(Db& db) : db_(db) { db_.run("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.run("ROLLBACK");
    } catch (...) {
      // the connection is gone; nothing was committed
    }
  }
}

void Transaction::commit() {
  db_.run("COMMIT");
  // Set only once COMMIT has succeeded; if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace zuvra::backend
