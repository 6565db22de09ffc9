// The real program, started as a user would start it: a private HOME, no desktop, no secret service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "detect/block_page.h"
#include "support/program_launch.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Launch = ProgramLaunch;
constexpr auto kPatience = ProgramLaunch::kPatience;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
  }

  std::filesystem::path data() const { return home_ / ".local" / "share" / "app.zuvra.desktop"; }
  std::string log() const { return read_file(data() / "zuvra.log").value_or(""); }

  bool log_gains(const std::string& line) {
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      if (log().find("] [Zuvra] " + line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<std::string> tables() const {
    sqlite3* db = nullptr;
    std::vector<std::string> names;
    if (sqlite3_open_v2((data() / "zuvra.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &st, nullptr);
      while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return names;
  }

  TempDir home_;
};

TEST_F(ProgramTest, StartsSetsUpHandsOverASecondLaunchAndEndsOnSigterm) {
  Launch first(home_.path());
  const auto url = first.line_after("popup: ");
  ASSERT_TRUE(url) << log();

  // The setup's lines, in order; the popup's address with its token only on standard output.
  const std::string text = log();
  size_t at = 0;
  for (const std::string& line : {"SQLite: " + (data() / "zuvra.db").string(),
                                  std::string("WARN: hotkey not registered: no global shortcut service"),
                                  std::string("Zuvra running.")}) {
    const size_t found = text.find("] [Zuvra] " + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }
  EXPECT_EQ(text.find("token"), std::string::npos);
  EXPECT_EQ(file_mode(data()), 0700u);

  // The database and its schema.
  const auto names = tables();
  for (const char* table : {"sessions", "app_events", "distraction_events", "break_events", "settings",
                            "ai_classifications", "end_prompt_answers"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), table), names.end()) << table;
  }

  // The popup's page answers at its address.
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  const size_t slash = url->find('/', prefix.size());
  httplib::Client client("127.0.0.1", std::stoi(url->substr(prefix.size(), slash - prefix.size())));
  const auto page = client.Get(url->substr(slash));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // Commands of every subsystem are served, on the states the setup registered.
  const std::string token = url->substr(url->find("token=") + 6);
  for (const auto& [cmd, value] : std::vector<std::pair<std::string, std::string>>{
           {"get_account", R"({"signedIn":false,"email":null,"aiClassification":true,"aiOverrideBuiltin":false})"},
           {"get_ai_stats", "0"}}) {
    const auto answer = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                    R"({"cmd":")" + cmd + R"(","args":{}})", "application/json");
    ASSERT_TRUE(answer) << cmd;
    EXPECT_EQ(answer->body, R"({"ok":true,"value":)" + value + "}") << cmd;
  }
  // The popup's own commands: sizes from the page, the tour's highlight of the tray icon.
  for (const char* call : {R"({"cmd":"set_panel_size","args":{"width":320,"height":240}})",
                                  R"({"cmd":"resize_popup","args":{"height":120}})",
                                  R"({"cmd":"highlight_menubar_icon","args":{}})",
                                  R"({"cmd":"clear_menubar_highlight","args":{}})"}) {
    const auto answer =
        client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}}, call, "application/json");
    ASSERT_TRUE(answer) << call;
    EXPECT_EQ(answer->body, R"({"ok":true,"value":null})") << call;
  }
  const auto refused = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                   R"({"cmd":"resize_popup","args":{"height":"tall"}})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body.rfind(R"({"ok":false,)", 0), 0u) << refused->body;
  const auto lists = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                 R"({"cmd":"get_builtin_classification","args":{}})", "application/json");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->body.rfind(R"({"ok":true,)", 0), 0u) << lists->body;
  // The sign-in panel's button: an unknown provider is refused as the panel shows it. (With no backend configured
  // the program runs its own, so "google" starts a real sign-in: the backend's tests follow it.)
  for (const auto& [provider, error] : std::vector<std::pair<std::string, std::string>>{
           {"github", "unsupported provider"}}) {
    const auto answer = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                    R"({"cmd":"start_oauth","args":{"provider":")" + provider + R"("}})",
                                    "application/json");
    ASSERT_TRUE(answer) << provider;
    EXPECT_EQ(answer->body, R"({"ok":false,"error":")" + error + R"("})") << provider;
  }

  // A second launch hands over and ends; the first shows itself.
  Launch second(home_.path());
  const auto second_status = second.wait_exit();
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0);
  EXPECT_TRUE(log_gains("Second instance blocked - showing the existing one")) << log();
  EXPECT_EQ(log().find("SQLite: ", at + 1), std::string::npos);  // the second never set itself up

  // SIGTERM is a normal exit: the close-out releases the block pages once more.
  const auto state_script = home_ / "run" / "app.zuvra.desktop" / "zuvra_state.js";
  EXPECT_EQ(read_file(state_script), state_script_text(false, false, {}));
  write_text(state_script, "blocking\n");
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  const auto status = first.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(log_gains("Exit requested (SIGTERM)"));
  EXPECT_EQ(read_file(state_script), state_script_text(false, false, {}));
}

TEST_F(ProgramTest, LogoutAndInterruptEndItNormallyAndTheNextStartIsNotBlocked) {
  for (int signo : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signo);
    Launch launch(home_.path());
    ASSERT_TRUE(launch.line_after("popup: "));
    ASSERT_EQ(::kill(launch.pid(), signo), 0);
    const auto status = launch.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

}  // namespace
}  // namespace zuvra::testing
