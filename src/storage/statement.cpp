/*
 * Owns one SQLite statement handle and finalizes it when the object goes away. prepare() compiles
 * the SQL, values are bound, step() moves to a row, and the column reads look at that row until
 * the next step() or reset(). Failures come back as values with SQLite's code and message.
 */
#include "storage/statement.h"

#include <sqlite3.h>

#include <utility>

#include "base/text.h"

namespace zuvra {

DbError db_error(sqlite3* db, int code) {
  return DbError{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

DbResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = db_error(db, rc);
    sqlite3_finalize(stmt);
    return e;
  }
  // SQLite reports success but gives no statement for text with nothing but blanks or comments, so
  // this case needs its own error.
  if (stmt == nullptr) return DbError{SQLITE_MISUSE, "empty statement"};
  return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old handle must go before it is overwritten; finalizing null does nothing, so moved-from
    // objects are fine here.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

DbStatus Statement::bind_int(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  return {};
}

DbStatus Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  return {};
}

DbStatus Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  return {};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_error(db_, rc);
}

DbStatus Statement::run() {
  while (true) {
    DbResult<bool> r = step();
    if (!r) return r.error();
    if (!r.value()) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset() alone keeps the bound values.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<int64_t> Statement::int_at(int column) const {
  // Checked first because SQLite would otherwise convert, reading the text '12' as 12.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::string> Statement::text_at(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text(), so the length is that of the UTF-8 form.
  const int n = sqlite3_column_bytes(stmt_, column);
  std::string_view text(p == nullptr ? "" : p, p == nullptr ? 0 : static_cast<size_t>(n));
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace zuvra
