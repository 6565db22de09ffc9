// The user's commands under test: a pass fixture (real database, scripted clock, recording shell) with the
// commands registered on a dispatcher, the routines as a service, and readers for stored rows and lists.
#pragma once

#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "detect/block_page.h"
#include "engine/routines.h"
#include "pass_fixture.h"
#include "unit/storage/db_fixture.h"

namespace zuvra::testing {

using Texts = std::vector<std::string>;

class UserCommandsTest : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    reset_block_state();
    app_.provide(routines_);
  }
  void TearDown() override {
    PassTest::TearDown();
    reset_block_state();
  }

  CommandAnswer call(const std::string& name, const json& args = json::object()) {
    auto answer = commands_.dispatch(app_, name, args);
    EXPECT_TRUE(answer) << name << " is not registered";
    return answer.value_or(CommandAnswer{false, "not registered"});
  }

  std::vector<std::string> rows(const std::string& sql) const { return raw_rows(dir_ / "zuvra.db", sql); }
  std::string stored(const std::string& key) const {
    return raw_value(dir_ / "zuvra.db", "SELECT value FROM settings WHERE key='" + key + "'");
  }
  void sql(const std::string& statement) {
    app_.state<Storage>().with([&](Storage& db) { ASSERT_TRUE(db.run(statement)) << statement; });
  }
  // Every later write to the database fails.
  void break_writes() { sql("PRAGMA query_only=1"); }

  // A session row and an active session on it, started five minutes ago.
  int64_t start_session_with_row() {
    const int64_t id = app_.state<Storage>().with([](Storage& db) {
      return db.insert("INSERT INTO sessions (start_time) VALUES ('2025-03-03T09:55:00+01:00')").value();
    });
    tracker([&](Tracker& t) { t.start_session("Code", id, add_secs(clock_.now_local(), -300), "Code"); });
    return id;
  }

  Dispatcher commands_;
};

}  // namespace zuvra::testing
