// A prepared statement that finalizes itself, with numbered parameters (?1, ?2, ...) and typed column reads.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "storage/db_result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zuvra {

// The connection's current error.
DbError db_error(sqlite3* db, int code);

class Statement {
 public:
  static DbResult<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. Booleans are stored as 0 or 1; an empty optional as NULL.
  DbStatus bind_int(int index, int64_t value);
  DbStatus bind_text(int index, std::string_view value);
  DbStatus bind_null(int index);

  template <class T>
  DbStatus bind(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return bind_int(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      return bind_int(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return bind_text(index, std::string_view(value));
    } else {
      // std::optional<...>
      return value ? bind(index, *value) : bind_null(index);
    }
  }

  // Binds the arguments to ?1, ?2, ... in order; stops at the first error.
  template <class... Args>
  DbStatus bind_all(const Args&... args) {
    DbStatus status;
    int index = 0;
    ((status.ok() ? (void)(status = bind(++index, args)) : (void)0), ...);
    return status;
  }

  int parameter_count() const;

  // One step: true when a row is ready, false when the statement is done.
  DbResult<bool> step();

  // Steps until done (statements that return no rows).
  DbStatus run();

  // Makes the statement ready to run again, with its parameters cleared.
  void reset();

  // Column reads of the current row, counting from 0. A value of another storage class (or text that is not
  // valid UTF-8) cannot be read: the typed reads then give nothing.
  bool is_null(int column) const;
  std::optional<int64_t> int_at(int column) const;
  std::optional<std::string> text_at(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace zuvra
