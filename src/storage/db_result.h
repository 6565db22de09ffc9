// The outcome of a database operation: a value, or the database's error (its result code and message).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zuvra {

struct DbError {
  int code = 0;         // SQLite's result code
  std::string message;  // SQLite's message
};

template <class T = std::monostate>
class DbResult {
 public:
  DbResult() requires std::is_default_constructible_v<T> : v_(T{}) {}
  DbResult(T value) : v_(std::move(value)) {}     // NOLINT: implicit on purpose
  DbResult(DbError error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }

  // Only when !ok().
  const DbError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DbError> v_;
};

// Success without a value.
using DbStatus = DbResult<>;

}  // namespace zuvra
