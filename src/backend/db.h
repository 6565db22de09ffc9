// A thin layer over one SQLite connection: statements with bound values, read row by row. Errors throw DbError.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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
  Stmt(sqlite3* db, std::string_view sql);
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
};

class Db {
 public:
  // Opens (creating it 0600 when missing) the file in write-ahead-log mode.
  explicit Db(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(std::string_view sql);
  // Merges the write-ahead log into the file and empties the log (at exit).
  void checkpoint();
  Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }
  // Runs a statement with the values bound and no rows wanted; returns the number of rows changed.
  int64_t run(std::string_view sql, const std::vector<DbValue>& values = {});

 private:
  sqlite3* db_ = nullptr;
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
