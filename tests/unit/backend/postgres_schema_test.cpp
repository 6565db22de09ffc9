// The schema for a hosted service on a real PostgreSQL server, started in a temp dir (socket only): each request
// runs as the role "authenticated" with the token's claims in request.jwt.claims, as PostgREST does it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

const std::string kAda = "11111111-1111-4111-8111-111111111111";
const std::string kBob = "22222222-2222-4222-8222-222222222222";

std::filesystem::path postgres_bin() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    if (std::filesystem::exists(e.path() / "bin" / "initdb") && std::filesystem::exists(e.path() / "bin" / "psql")) {
      return e.path() / "bin";
    }
  }
  return {};
}

class PostgresSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = postgres_bin();
    if (bin_.empty()) GTEST_SKIP() << "PostgreSQL server binaries missing (Debian package postgresql)";
    // PostgreSQL will not run as root: the server runs as nobody in a directory of its own.
    dir_ = tmp_.path() / "pg";
    std::filesystem::create_directory(dir_);
    if (::getuid() == 0) {
      ::chmod(tmp_.path().c_str(), 0711);
      ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    }
    auto r = server_cmd({(bin_ / "initdb").string(), "-D", (dir_ / "data").string(), "-A", "trust", "-U", "postgres",
                         "--no-sync"});
    ASSERT_TRUE(r.success()) << r.out << r.err;
    r = server_cmd({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-o",
                    "-k " + dir_.string() + " -h '' -F", "-l", (dir_ / "log").string(), "-w", "start"});
    ASSERT_TRUE(r.success()) << r.out << r.err;
    started_ = true;
    const char* source = std::getenv("ZUVRA_SOURCE_DIR");
    const auto schema = std::filesystem::path(source != nullptr ? source : ".") / "backend" / "postgres" / "schema.sql";
    for (int i = 0; i < 2; ++i) {  // it may be run again
      r = psql("\\i " + schema.string() + "\n");
      ASSERT_TRUE(r.success()) << r.out << r.err;
    }
  }

  void TearDown() override {
    if (started_) server_cmd({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "stop"});
  }

  ProcessResult server_cmd(std::vector<std::string> argv) {
    if (::getuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
    return run_process(argv, {std::chrono::seconds(60), std::nullopt});
  }

  ProcessResult psql(const std::string& script) {
    return run_process({(bin_ / "psql").string(), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", dir_.string(),
                        "-U", "postgres", "-d", "postgres"},
                       {std::chrono::seconds(30), script});
  }

  // One request as the user of a token whose "sub" is `user`, as the REST layer runs it.
  ProcessResult as(const std::string& user, const std::string& sql) {
    return psql("begin;\nset local role authenticated;\nset local \"request.jwt.claims\" = '{\"role\":\"authenticated\","
                "\"sub\":\"" + user + "\"}';\n" + sql + "\ncommit;\n");
  }

  TempDir tmp_;
  std::filesystem::path bin_, dir_;
  bool started_ = false;
};

TEST_F(PostgresSchemaTest, EachUserReadsAndChangesOnlyTheirOwnRows) {
  const std::string upsert =
      "insert into user_settings (focus_mode, response_mode, updated_at, updated_by) "
      "values (true, 'strict', '2000-01-01T00:00:00Z', 'desktop') on conflict (user_id) do update set "
      "focus_mode = excluded.focus_mode, response_mode = excluded.response_mode, updated_at = excluded.updated_at, "
      "updated_by = excluded.updated_by;";
  ASSERT_TRUE(as(kAda, upsert).success());
  ASSERT_TRUE(as(kAda, upsert).success());  // the second time it merges
  // The row is the token's user's, and the service stamped updated_at over what was sent.
  EXPECT_EQ(as(kAda, "select user_id, response_mode, focus_mode, updated_at > now() - interval '1 minute' "
                     "from user_settings;").out,
            kAda + "|strict|t|t\n");

  // Bob sees nothing of it, changes nothing of it, and cannot write a row in Ada's name.
  EXPECT_EQ(as(kBob, "select count(*) from user_settings;").out, "0\n");
  EXPECT_EQ(as(kBob, "update user_settings set response_mode = 'lenient' returning user_id;").out, "");
  ASSERT_TRUE(as(kBob, "insert into user_settings (response_mode) values ('lenient');").success());
  for (const std::string& sql :
       {"insert into user_settings (user_id, response_mode) values ('" + kAda + "', 'lenient');",
        "insert into user_settings (user_id, response_mode) values ('" + kAda + "', 'lenient') on conflict (user_id) "
        "do update set response_mode = excluded.response_mode;",
        "update user_settings set user_id = '" + kAda + "';"}) {  // moving one's own row to another
    const auto r = as(kBob, sql);
    EXPECT_FALSE(r.success()) << sql;
    if (sql.starts_with("insert")) {
      EXPECT_NE(r.err.find("row-level security"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(as(kAda, "select response_mode from user_settings;").out, "strict\n");
  EXPECT_EQ(as(kBob, "select response_mode from user_settings;").out, "lenient\n");

  // Without a token's claims nothing is visible, and the anonymous role may not even look.
  EXPECT_EQ(psql("begin; set local role authenticated; select count(*) from user_settings; commit;").out, "0\n");
  EXPECT_FALSE(psql("begin; set local role anon; select count(*) from user_settings; commit;").success());
}

// For a minute after the phone ends a session, a desktop write that would make it live again is refused.
TEST_F(PostgresSchemaTest, ADesktopWriteOfASessionThePhoneJustEndedIsRefused) {
  auto upsert = [](const std::string& cols, const std::string& values) {
    std::string set;
    for (size_t at = 0; at < cols.size();) {
      size_t comma = cols.find(", ", at);
      const std::string col = cols.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      set += (set.empty() ? "" : ", ") + col + " = excluded." + col;
      at = comma == std::string::npos ? cols.size() : comma + 2;
    }
    return "insert into remote_sessions (" + cols + ") values (" + values + ") on conflict (user_id) do update set " +
           set + ";";
  };
  const std::string desktop_start =
      upsert("active, source, started_at", "true, 'desktop', now() - interval '10 minutes'");
  const std::string phone_end = upsert("active, source", "false, 'iphone'");
  const std::string heartbeat = upsert("active, escalation, source", "true, 2, 'desktop'");  // keeps the start
  const std::string escalation =
      upsert("active, source, started_at", "true, 'desktop', now() - interval '10 minutes'");
  const std::string new_session = upsert("active, source, started_at", "true, 'desktop', now() + interval '1 second'");
  const std::string phone_start = upsert("active, source, started_at", "true, 'iphone', now()");
  const std::string live = "select active from remote_sessions;";

  ASSERT_TRUE(as(kAda, desktop_start).success());
  ASSERT_TRUE(as(kAda, phone_end).success());
  for (const std::string& sql : {heartbeat, escalation}) {
    const auto r = as(kAda, sql);
    EXPECT_FALSE(r.success()) << sql;
    EXPECT_NE(r.err.find("the phone ended this session"), std::string::npos) << r.err;
  }
  EXPECT_EQ(as(kAda, live).out, "f\n");
  EXPECT_TRUE(as(kAda, new_session).success());
  EXPECT_EQ(as(kAda, live).out, "t\n");

  ASSERT_TRUE(as(kAda, phone_end).success());
  EXPECT_TRUE(as(kAda, phone_start).success());  // the phone's own writes always pass
  ASSERT_TRUE(as(kAda, phone_end).success());
  // A minute later the same write goes through.
  ASSERT_TRUE(psql("set session_replication_role = replica; "
                   "update remote_sessions set updated_at = now() - interval '61 seconds';").success());
  EXPECT_TRUE(as(kAda, escalation).success());
  EXPECT_EQ(as(kAda, live).out, "t\n");
  // The refusal carries the code the REST layer answers with 409.
  ASSERT_TRUE(as(kAda, phone_end).success());
  const auto coded = psql("\\set VERBOSITY verbose\nbegin;\nset local role authenticated;\n"
                          "set local \"request.jwt.claims\" = '{\"sub\":\"" + kAda + "\"}';\n" + heartbeat + "\ncommit;\n");
  EXPECT_NE(coded.err.find("PT409"), std::string::npos) << coded.err;
}

TEST_F(PostgresSchemaTest, TheLiveRowMergesAndTheProceduresActForTheTokensUser) {
  const std::string publish =
      "insert into remote_sessions (active, mode, budget_minutes, escalation, source, started_at) "
      "values (true, 'balanced', 15, 0, 'desktop', '2026-12-17T10:00:00+01:00') on conflict (user_id) do update set "
      "active = excluded.active, mode = excluded.mode, started_at = excluded.started_at;";
  const std::string heartbeat =
      "insert into remote_sessions (active, escalation) values (true, 2) on conflict (user_id) do update set "
      "active = excluded.active, escalation = excluded.escalation;";
  ASSERT_TRUE(as(kAda, publish).success());
  ASSERT_TRUE(as(kAda, heartbeat).success());
  EXPECT_EQ(as(kAda, "set local timezone = 'UTC'; select active, escalation, started_at from remote_sessions "
                     "where user_id = '" + kAda + "';").out,
            "t|2|2026-12-17 09:00:00+00\n");
  EXPECT_EQ(as(kBob, "select count(*) from remote_sessions where user_id = '" + kAda + "';").out, "0\n");

  EXPECT_EQ(as(kAda, "select record_marketing_opt_in(true);").out, "t\n");
  EXPECT_EQ(as(kAda, "select set_marketing_opt_in(false);").out, "f\n");
  EXPECT_EQ(as(kAda, "select marketing_opt_in, prompt_answered_at is not null from mailing_list;").out, "f|t\n");
  EXPECT_EQ(as(kBob, "select count(*) from mailing_list;").out, "0\n");
  EXPECT_EQ(as(kAda, "select record_my_classification(7);").out, "7\n");
  EXPECT_EQ(as(kAda, "select record_my_classification(5);").out, "12\n");
  EXPECT_EQ(as(kBob, "select record_my_classification(1);").out, "1\n");
  EXPECT_FALSE(as(kAda, "select record_my_classification(-1);").success());
  EXPECT_FALSE(psql("begin; set local role anon; select set_marketing_opt_in(true); commit;").success());
}

}  // namespace
}  // namespace zuvra::testing
