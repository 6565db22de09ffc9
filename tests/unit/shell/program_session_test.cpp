// The real program at its main job: signed in, with work in front on a private X server, a session starts by
// itself once the arming window has seen a minute of work, and quitting ends it with its length. Runs under
// with_keyring.sh, so the stored sign-in is read from a real Secret Service.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include "account/account_state.h"
#include "base/files.h"
#include "fake_backend.h"
#include "fakes/xvfb/xvfb.h"
#include "storage/storage.h"
#include "support/program_launch.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

struct SessionRow {
  std::string start_time;
  std::optional<std::string> end_time;
  std::optional<int64_t> duration;
  std::optional<std::string> ended_by;
};

std::vector<SessionRow> session_rows(const std::filesystem::path& db_path) {
  std::vector<SessionRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT start_time, end_time, duration_seconds, ended_by FROM sessions ORDER BY id", -1,
                       &st, nullptr);
    auto text = [&](int i) -> std::optional<std::string> {
      const auto* t = sqlite3_column_text(st, i);
      return t ? std::optional<std::string>(reinterpret_cast<const char*>(t)) : std::nullopt;
    };
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      rows.push_back({text(0).value_or(""), text(1),
                      sqlite3_column_type(st, 2) == SQLITE_NULL ? std::nullopt
                                                                : std::optional(sqlite3_column_int64(st, 2)),
                      text(3)});
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

TEST(ProgramSession, WorkInFrontStartsASessionByItselfAndQuittingEndsIt) {
  if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer server;
  ASSERT_TRUE(server.start());
  XDesktop desktop(server.display());
  const xcb_window_t w = desktop.create_window();
  desktop.set_utf8(w, "_NET_WM_NAME", "~/src - Terminal");
  desktop.set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(::getpid()));
  desktop.set_class(w, "gnome-terminal", "Gnome-terminal");
  desktop.set_active(w);
  desktop.sync();

  // Signed in against the fake backend: the stored session the program reads at start-up.
  FakeBackend backend;
  const FakeTokens tokens = backend.issue_tokens(backend.default_user());
  const auto store = open_secret_service();
  ASSERT_TRUE(store) << "no secret service on the session bus";
  save_session(*store, AccountState{true, backend.default_user().email, tokens.access_token, tokens.refresh_token});

  // Onboarded, and a minute of work arms a session.
  TempDir home;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const auto data = home / ".local" / "share" / "app.zuvra.desktop";
  {
    auto db = Storage::open(data / "zuvra.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.value().set_setting("onboarding_complete", "true").ok());
    ASSERT_TRUE(db.value().set_setting("arm_minutes", "1").ok());
  }

  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  ProgramLaunch program(home.path(), "/usr/bin:/bin", {"DISPLAY=" + server.display(), "ZUVRA_SHELL=headless", std::string("DBUS_SESSION_BUS_ADDRESS=") + bus,
                               "SUPABASE_URL=" + backend.url(), "SUPABASE_ANON_KEY=" + backend.key()});
  const auto url = program.line_after("popup: ");
  ASSERT_TRUE(url);
  auto log = [&] { return read_file(data / "zuvra.log").value_or(""); };

  // The popup's start and end buttons, through the web bridge: a manual session with its own row.
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  httplib::Client bridge("127.0.0.1", std::stoi(url->substr(prefix.size())));
  const httplib::Headers token{{"X-Zuvra-Token", url->substr(url->find("token=") + 6)}};
  for (const char* cmd : {"start_session_now", "end_session"}) {
    const auto answer = bridge.Post("/ipc/invoke", token, std::string(R"({"cmd":")") + cmd + R"(","args":{}})",
                                    "application/json");
    ASSERT_TRUE(answer) << cmd;
    EXPECT_EQ(answer->body, R"({"ok":true,"value":null})") << cmd;
  }
  auto rows = session_rows(data / "zuvra.db");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ended_by, "manual");

  const auto until = ProgramLaunch::Clock::now() + std::chrono::seconds(90);
  while (ProgramLaunch::Clock::now() < until && log().find("Session started (finish-line)") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const std::string started = log();
  ASSERT_NE(started.find("Session started (finish-line)"), std::string::npos) << started;
  EXPECT_NE(started.find("Arming window started - app=\"Gnome-terminal\""), std::string::npos) << started;
  rows = session_rows(data / "zuvra.db");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[1].end_time);

  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(signal_process(program.pid(), SIGTERM));
  const auto status = program.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  rows = session_rows(data / "zuvra.db");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ended_by, "quit");
  EXPECT_TRUE(rows[1].end_time);
  ASSERT_TRUE(rows[1].duration);
  EXPECT_GE(*rows[1].duration, 60);  // the minute of work that armed it counts
  EXPECT_LT(*rows[1].duration, 120);
  EXPECT_NE(log().find("Session ended by quit"), std::string::npos);
}

}  // namespace
}  // namespace zuvra::testing
