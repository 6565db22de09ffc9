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
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "detect/block_page.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);

class Launch {
 public:
  // Starts the program with `args`; its standard output and standard error both come to line_after().
  explicit Launch(const std::filesystem::path& home, std::vector<std::string> args = {},
                  std::optional<std::filesystem::path> runtime = std::nullopt) {
    const char* build = std::getenv("ZUVRA_BINARY_DIR");  // set by ctest
    const std::string program = build != nullptr ? std::string(build) + "/zuvra" : std::string(ZUVRA_PROGRAM);
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_RUNTIME_DIR=" + runtime.value_or(home / "run").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
                                    "PATH=/usr/bin:/bin", "TMPDIR=" + home.string()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Launch() {
    if (!status_ && signal_process(pid_, SIGKILL)) ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  // The next line of its standard output that starts with `prefix` (what follows it), or nothing.
  std::optional<std::string> line_after(const std::string& prefix) {
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  // All it writes until it closes its output (or the patience runs out).
  std::string all_output() {
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return std::exchange(buffer_, {});
  }

  // The exit status once it has ended, or nothing when it keeps running.
  std::optional<int> wait_exit(std::chrono::seconds patience = kPatience) {
    const auto until = Clock::now() + patience;
    while (!status_ && Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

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
  const auto lists = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                 R"({"cmd":"get_builtin_classification","args":{}})", "application/json");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->body.rfind(R"({"ok":true,)", 0), 0u) << lists->body;
  // The sign-in panel's button: refused as the panel shows it, with no backend configured.
  for (const auto& [provider, error] : std::vector<std::pair<std::string, std::string>>{
           {"github", "unsupported provider"}, {"google", "SUPABASE_URL not configured"}}) {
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
  ASSERT_TRUE(signal_process(first.pid(), SIGTERM));
  const auto status = first.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(log_gains("Exit requested (SIGTERM)"));
  EXPECT_EQ(read_file(state_script), state_script_text(false, false, {}));
}

// The popup's "restart" ends the program and starts it again in the same process, with a fresh page token.
TEST_F(ProgramTest, RestartStartsTheProgramAgain) {
  Launch launch(home_.path());
  const auto url = launch.line_after("popup: ");
  ASSERT_TRUE(url) << log();
  const auto port_of = [](const std::string& u) { return std::stoi(u.substr(17, u.find('/', 17) - 17)); };
  const std::string token = url->substr(url->find("token=") + 6);
  httplib::Client client("127.0.0.1", port_of(*url));
  const auto answer = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                  R"({"cmd":"shell:restart","args":{}})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"ok":true,"value":null})");

  const auto again = launch.line_after("popup: ");
  ASSERT_TRUE(again) << log();
  EXPECT_NE(*again, *url);
  EXPECT_FALSE(launch.wait_exit(std::chrono::seconds(1))) << "the same process runs on";
  EXPECT_TRUE(log_gains("Restarting")) << log();
  httplib::Client fresh("127.0.0.1", port_of(*again));
  const auto stats = fresh.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", again->substr(again->find("token=") + 6)}},
                                R"({"cmd":"get_ai_stats","args":{}})", "application/json");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->body, R"({"ok":true,"value":0})");
}

TEST_F(ProgramTest, TheCommandLineAnswersWithoutStartingTheProgram) {
  struct Case {
    std::vector<std::string> args;
    std::string output_starts;
    int code;
  };
  const Case cases[] = {
      {{"--version"}, "Zuvra 0.8.4\n", 0},
      {{"--help"}, "Usage: zuvra [option]\n", 0},
      {{"--verbose"}, "zuvra: unknown option '--verbose' (see zuvra --help)\n", 2},
      {{"--version", "extra"}, "zuvra: unknown argument 'extra' (see zuvra --help)\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Launch launch(home_.path(), c.args);
    const std::string out = launch.all_output();
    const auto status = launch.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.code);
    EXPECT_EQ(out.rfind(c.output_starts, 0), 0u) << out;
    if (c.code != 0) {
      EXPECT_EQ(out, c.output_starts) << "one line";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(data() / "zuvra.db")) << "nothing was started";
}

// No usable runtime folder, and a folder where a guard used to fall back to that another user made first: the guard
// keeps its files inside the private data folder, and a second launch still hands over.
TEST_F(ProgramTest, WithoutAUsableRuntimeFolderTheGuardStillHolds) {
  const auto shared = home_ / "shared-run";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const auto squatted = home_ / ("app.zuvra.desktop-" + std::to_string(::getuid()));
  std::filesystem::create_directory(squatted);
  std::filesystem::permissions(squatted, std::filesystem::perms(0755));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(squatted.c_str(), 4242, 4242), 0);
  }

  Launch first(home_.path(), {}, shared);
  ASSERT_TRUE(first.line_after("popup: ")) << log();
  Launch second(home_.path(), {}, shared);
  const auto status = second.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(log_gains("Second instance blocked - showing the existing one")) << log();
  EXPECT_EQ(file_mode(data() / "instance"), 0700u);
  EXPECT_EQ(log().find("Single-instance guard unavailable"), std::string::npos) << log();
}

TEST_F(ProgramTest, LogoutAndInterruptEndItNormallyAndTheNextStartIsNotBlocked) {
  for (int signo : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signo);
    Launch launch(home_.path());
    ASSERT_TRUE(launch.line_after("popup: "));
    ASSERT_TRUE(signal_process(launch.pid(), signo));
    const auto status = launch.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

}  // namespace
}  // namespace zuvra::testing
