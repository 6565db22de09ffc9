// Commands that write are refused, with the database's reason, when the write fails on a full disk, a read-only
// file or a damaged page; what the program holds in memory then still matches the file.
#include "engine/end_model.h"
#include "engine/pause.h"
#include "engine/session_end.h"
#include "engine/unsaved.h"
#include "session/settings.h"
#include "unit/storage/db_faults.h"
#include "user_commands_fixture.h"

namespace zuvra::testing {
namespace {

class WriteFailureTest : public UserCommandsTest, public ::testing::WithParamInterface<DbFault> {
 protected:
  void SetUp() override {
    UserCommandsTest::SetUp();
    register_end_model_commands(commands_);
    register_session_commands(commands_);
    register_pause_commands(commands_);
  }
  void TearDown() override {
    lift_read_only(db_file());
    UserCommandsTest::TearDown();
  }
  std::filesystem::path db_file() const { return dir_ / "zuvra.db"; }

  // The fault, on the table the command writes. Skips the test where the system cannot make it.
  void fault_on(const std::string& table, const std::string& pad_insert) {
    const bool made = app_.state<Storage>().with(
        [&](Storage& db) { return bring_on(GetParam(), db, db_file(), table, pad_insert); });
    if (!made) GTEST_SKIP() << "cannot make a " << fault_name(GetParam()) << " here";
  }
  // Fillers with keys shorter than any setting's, so that no setting's row fits in what room they leave.
  void settings_fault() {
    fault_on("settings", "INSERT INTO settings(key,value) VALUES('z' || (SELECT count(*) FROM settings), ?1)");
  }

  std::string added_log(const std::string& before) const { return log().substr(before.size()); }
  static bool has_line(const std::string& text, const std::string& line) {
    return text.find("] [Zuvra] " + line + "\n") != std::string::npos;
  }
  AppSettings settings_now() {
    return app_.state<AppSettings>().with([](const AppSettings& s) { return s; });
  }
};

TEST_P(WriteFailureTest, SettingsThatCannotBeSavedAreRefusedAndKeepTheirValue) {
  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {
      {"set_typical_session_mins", {{"mins", 90}}},
      {"set_end_override", {{"which", "ask"}, {"minutes", 30}}},
      {"set_end_override", {{"which", "stop"}, {"minutes", 60}}},
      {"set_auto_end_learned", {{"enabled", true}}},
      {"resolve_auto_end_offer", {{"accept", false}}},
      {"pause_zuvra", {{"minutes", 15}}},  // no session: the off-duty pause
  };
  settings_fault();
  if (IsSkipped()) return;
  const AppSettings before = settings_now();
  for (const Case& c : cases) {
    const std::string mark = log();
    const CommandAnswer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_TRUE(answer.value.is_string() &&
                answer.value.get<std::string>().starts_with("the setting could not be saved: "))
        << c.command << ": " << answer.value.dump();
    EXPECT_EQ(settings_now(), before) << c.command;
    // Nothing claims the change happened.
    EXPECT_EQ(added_log(mark).find("Auto-end"), std::string::npos) << added_log(mark);
    EXPECT_EQ(added_log(mark).find(" -> "), std::string::npos) << added_log(mark);
    EXPECT_EQ(added_log(mark).find("Zuvra paused"), std::string::npos) << added_log(mark);
  }
  EXPECT_TRUE(shell_.payloads("settings-changed").empty());
}

TEST_P(WriteFailureTest, ResumeThatCannotClearTheOffDutyPauseIsRefused) {
  // Clearing the value makes its row smaller: that still fits on a disk with no page left.
  if (GetParam() == DbFault::DiskFull) GTEST_SKIP() << "a shrinking row needs no room";
  const std::string until = to_rfc3339(add_secs(clock_.now_local(), 900));
  ASSERT_TRUE(call("pause_zuvra", {{"minutes", 15}}).ok);
  settings_fault();
  if (IsSkipped()) return;
  const std::string mark = log();
  const CommandAnswer answer = call("resume_zuvra");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("the setting could not be saved: ")) << answer.value;
  EXPECT_EQ(settings_now().off_until, until);
  EXPECT_EQ(added_log(mark).find("Zuvra resumed"), std::string::npos);
}

TEST_P(WriteFailureTest, AnEndThatCannotBeSavedLeavesTheSessionRunning) {
  // A row that grows can still find room among its page's neighbours in a file with no page left to add, so a
  // full disk cannot be brought on here for the end's write; the settings above show the full disk.
  if (GetParam() == DbFault::DiskFull) GTEST_SKIP() << "a row that grows in place may fit beside its neighbours";
  const int64_t id = app_.state<Storage>().with([](Storage& db) {
    auto row = db.insert("INSERT INTO sessions (start_time) VALUES ('')");
    return row ? row.value() : int64_t{-1};
  });
  fault_on("sessions", "INSERT INTO sessions (start_time) VALUES (?1)");
  if (IsSkipped()) return;
  ASSERT_GT(id, 0);
  tracker([&](Tracker& t) { t.start_session("Code", id, add_secs(clock_.now_local(), -300), "Code"); });
  const std::string mark = log();
  const CommandAnswer answer = call("end_session");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.is_string() &&
              answer.value.get<std::string>().starts_with("the session end could not be saved: "))
      << answer.value.dump();
  // Still running, as its row says: nothing published, nothing summed up.
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Active);
  EXPECT_EQ(added_log(mark).find("Session ENDED"), std::string::npos) << added_log(mark);
  EXPECT_TRUE(has_line(added_log(mark), "Session end not saved: " + answer.value.get<std::string>().substr(36)));

  // Once the file can be written again the same button ends it.
  if (GetParam() != DbFault::ReadOnly) return;
  lift_read_only(db_file());
  ASSERT_TRUE(call("end_session").ok);
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
  EXPECT_EQ(raw_value(db_file(), "SELECT ended_by FROM sessions WHERE id=" + std::to_string(id)), "manual");
}

TEST_P(WriteFailureTest, AnAutomaticEndThatCannotBeSavedKeepsTheSessionAndIsSaidOnce) {
  if (GetParam() == DbFault::DiskFull) GTEST_SKIP() << "a row that grows in place may fit beside its neighbours";
  const int64_t id = start_session_with_row();
  fault_on("sessions", "INSERT INTO sessions (start_time) VALUES (?1)");
  if (IsSkipped()) return;
  reset_unsaved_log_for_tests();
  const std::string mark = log();
  const Outcome ended = do_end_session(app_, "max-length");
  EXPECT_FALSE(ended.saved());
  EXPECT_EQ(ended.message().rfind("the session end could not be saved: ", 0), 0u) << ended.message();
  // The session goes on as its row says; the next pass tries again, and the log says it once.
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Active);
  EXPECT_FALSE(do_end_session(app_, "max-length").saved());
  const std::string added = added_log(mark);
  EXPECT_TRUE(has_line(added, "Session end (max-length) not saved: " + ended.error.message)) << added;
  EXPECT_EQ(added.find("not saved"), added.rfind("not saved")) << added;
  EXPECT_EQ(added.find("Session ended by"), std::string::npos) << added;

  if (GetParam() != DbFault::ReadOnly) return;
  lift_read_only(db_file());
  EXPECT_TRUE(do_end_session(app_, "max-length").is_done());
  EXPECT_EQ(tracker([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
  EXPECT_EQ(raw_value(db_file(), "SELECT ended_by FROM sessions WHERE id=" + std::to_string(id)), "max-length");
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFailureTest,
                         ::testing::Values(DbFault::DiskFull, DbFault::ReadOnly, DbFault::DamagedPage),
                         [](const auto& info) {
                           switch (info.param) {
                             case DbFault::DiskFull:
                               return std::string("DiskFull");
                             case DbFault::ReadOnly:
                               return std::string("ReadOnly");
                             case DbFault::DamagedPage:
                               return std::string("DamagedPage");
                           }
                           return std::string("Other");
                         });

}  // namespace
}  // namespace zuvra::testing
