// A thin layer over one SQLite connection: statements with bound values, read row by row. Errors throw DbError.
// Statements are compiled once per text and kept: the service answers the same few requests all day.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zuvra::backend {

struct DbError : std::runtime_error {
  int code;
  DbError(int c, const std::string& what) : std::runtime_error(what), code(c) {}
};

// A value bound to or read from a statement.
using DbValue = std::variant<std::monostate, int64_t, std::string>;

class Stmt {
 public:
  // Compiled for this use only.
  Stmt(sqlite3* db, std::string_view sql);
  // A kept statement lent for this use (`in_use` set meanwhile): reset and its values cleared when done.
  Stmt(sqlite3* db, sqlite3_stmt* kept, bool* in_use);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int index, const DbValue& value);  // 1-based
  // The next row (true) or the end (false).
  bool step();
  DbValue column(int index) const;  // 0-based
  std::optional<std::string> text(int index) const;
  std::optional<int64_t> integer(int index) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  bool* in_use_ = nullptr;  // the kept statement's flag; none for one compiled for this use
};

class Db {
 public:
  // Opens (creating it 0600 when missing) the file in write-ahead-log mode.
  explicit Db(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(std::string_view sql);
  // How long a statement waits for another connection's lock on the file before it fails with SQLITE_BUSY: up to
  // kBusyWait each time, and not past `deadline` (max(): no deadline, the default).
  void wait_for_locks_until(std::chrono::steady_clock::time_point deadline) { busy_deadline_ = deadline; }
  // Merges the write-ahead log into the file and empties the log (at exit).
  void checkpoint();
  // The statement of this text, compiled at its first use and kept; compiled afresh while the kept one is in use
  // (a statement run inside another's rows) or once the connection keeps kKeptStatements.
  Stmt prepare(std::string_view sql);
  // Runs a statement with the values bound and no rows wanted; returns the number of rows changed.
  int64_t run(std::string_view sql, const std::vector<DbValue>& values = {});

 private:
  static constexpr size_t kKeptStatements = 64;
  static constexpr std::chrono::milliseconds kBusyWait{5000};
  static int wait_while_busy(void* self, int count);
  struct Kept {
    sqlite3_stmt* st = nullptr;
    bool in_use = false;
  };

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Kept> kept_;  // by SQL text; its nodes stay put, so `in_use` pointers hold
  std::chrono::steady_clock::time_point busy_deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point busy_since_;  // when the present wait for a lock began
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace zuvra::backend
