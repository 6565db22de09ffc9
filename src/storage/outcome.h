// What an operation that changes the program's state came to: done; refused (it was not allowed or had nothing to
// do, and changed nothing); or not saved (its write failed, and it changed nothing, in memory or on disk). Commands
// answer it, the tray shortcuts show it, the phone sync acts on it and the automatic callers log it.
#pragma once

#include <string>
#include <utility>

#include "storage/db_result.h"

namespace zuvra {

struct Outcome {
  enum class Kind { Done, Refused, NotSaved };
  Kind kind = Kind::Done;
  std::string what;  // what could not be saved ("the pause"), when not saved
  DbError error;     // the database's error, when not saved

  static Outcome done() { return {}; }
  static Outcome refused() { return {Kind::Refused, {}, {}}; }
  static Outcome not_saved(std::string what, DbError error) {
    return {Kind::NotSaved, std::move(what), std::move(error)};
  }
  // Done when the write went through, else not saved.
  static Outcome of(const DbStatus& stored, std::string what) {
    return stored ? done() : not_saved(std::move(what), stored.error());
  }

  bool is_done() const { return kind == Kind::Done; }
  bool is_refused() const { return kind == Kind::Refused; }
  bool saved() const { return kind != Kind::NotSaved; }
  // "{what} could not be saved: {the database's message}"; empty unless not saved.
  std::string message() const { return saved() ? std::string() : what + " could not be saved: " + error.message; }
};

}  // namespace zuvra
