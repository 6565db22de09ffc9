// The real program dies during an enforced break: the applications it froze must run again. Two of the test's own
// applications have windows on a private X server; the break is taken through the web bridge, as the popup takes
// it; then the program is killed with SIGKILL. Runs in a PID namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fakes/xvfb/xvfb.h"
#include "platform/process_guard.h"
#include "support/temp_dir.h"
#include "support/test_apps.h"

namespace zuvra::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for the program to print its popup address; popup_url() returns as soon as the line
// is there.
constexpr auto kPatience = std::chrono::seconds(30);

// The program, started as a user starts it, on the test's X display and with a silent fake pactl first on PATH.
class Program {
 public:
  Program(const std::filesystem::path& home, const std::string& display, const std::filesystem::path& bin) {
    const char* build = std::getenv("ZUVRA_BINARY_DIR");  // set by ctest
    // Without ZUVRA_BINARY_DIR the program is looked for in "build", relative to the working
    // directory.
    const std::string program = std::string(build != nullptr ? build : "build") + "/zuvra";
    // This list is the child's whole environment; nothing is inherited. HOME lies in the test's
    // directory, which is where data() later looks for the log and the break record.
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
                                    "PATH=" + bin.string() + ":/usr/bin:/bin", "TMPDIR=" + home.string(),
                                    "DISPLAY=" + display, "ZUVRA_SHELL=headless"};
    // The pointers lead into the strings of env, so env must stay unchanged until the spawn; the
    // null pointer ends the list.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    int fds[2];
    // Both ends close on exec, but the copy that adddup2 puts on stdout does not carry the flag,
    // so the child keeps just that one.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed above, read() reports end of file once no process holds
    // the program's stdout any more.
    out_ = fds[0];
  }
  ~Program() {
    kill_now();
    ::close(out_);
  }

  // Its popup's address, once it is up.
  std::optional<std::string> popup_url() {
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      // Full lines are used up before more is read; an unfinished line stays in buffer_ for the
      // next chunk. "popup: " is 7 characters long, hence substr(7).
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind("popup: ", 0) == 0) return line.substr(7);
      }
      pollfd p{out_, POLLIN, 0};
      // The 200 ms limit brings a silent program back to the deadline check.
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof(chunk));
      // Zero means the program closed its stdout, usually by ending, so no address can follow.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // our own child
      ::waitpid(pid_, nullptr, 0);
      // The destructor calls this again after a test has killed the program; -1 makes that call do
      // nothing, so a pid the system has since reused is not signalled.
      pid_ = -1;
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Commands through the web bridge, as a page sends them.
class Bridge {
 public:
  explicit Bridge(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    const size_t slash = url.find('/', prefix.size());
    // With port 5000 the prefix is 17 characters long and the slash stands at index 21, so the 4
    // characters between them are the port.
    client_.emplace("127.0.0.1", std::stoi(url.substr(prefix.size(), slash - prefix.size())));
    // Takes everything after "token=", so the token has to be the last parameter of the address.
    token_ = url.substr(url.find("token=") + 6);
  }
  std::string invoke(const std::string& cmd) {
    // cmd goes into the JSON text unescaped, so it must hold no quotes or backslashes.
    const auto answer = client_->Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token_}},
                                      R"({"cmd":")" + cmd + R"(","args":{}})", "application/json");
    return answer ? answer->body : std::string("no answer");
  }

 private:
  std::optional<httplib::Client> client_;
  std::string token_;
};

class BreakCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns from SetUp, and the test body does not run.
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    std::filesystem::create_directory(home_ / "run");
    // Replaces the mode with 0700, the owner-only access that XDG_RUNTIME_DIR calls for.
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directory(home_ / "bin");
    write_fake_pactl(home_ / "bin", {});
    ASSERT_TRUE(xvfb_.start());
    desktop_ = std::make_unique<XDesktop>(xvfb_.display());
    ASSERT_TRUE(desktop_->ok());
    std::vector<xcb_window_t> clients;
    // The test's own X connection creates the windows; _NET_WM_PID names the application's process
    // as the owner, which links a window to the process to be frozen.
    for (const TestApp* a : {&editor_, &notes_}) {
      const xcb_window_t w = desktop_->create_window();
      desktop_->set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(a->pid()));
      desktop_->set_class(w, a->exe().filename(), a->exe().filename());
      desktop_->set_atoms(w, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_NORMAL"});
      clients.push_back(w);
    }
    desktop_->set_client_list(clients);
    desktop_->set_active(clients.front());
  }

  std::unique_ptr<Program> launch() {
    return std::make_unique<Program>(home_.path(), xvfb_.display(), home_ / "bin");
  }

  // Starts the program, a session and the break, and waits until both applications are frozen.
  std::unique_ptr<Program> take_break() {
    auto program = launch();
    const auto url = program->popup_url();
    EXPECT_TRUE(url) << log();
    // Without an address there is no bridge to talk to; the caller's assertion that both
    // applications are stopped then ends the test.
    if (!url) return program;
    Bridge bridge(*url);
    EXPECT_EQ(bridge.invoke("start_session_now"), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge.invoke("take_break"), R"({"ok":true,"value":null})");
    // A function that returns a value cannot use ASSERT_, so these failures are recorded and the
    // caller asserts the stopped state again.
    EXPECT_TRUE(editor_.becomes_stopped(true, std::chrono::seconds(5))) << log();
    EXPECT_TRUE(notes_.becomes_stopped(true, std::chrono::seconds(5))) << log();
    return program;
  }

  // The guardian the program started: its child running zuvra-guardian.
  std::optional<ProcessRef> guardian_of(pid_t program) {
    // Looks through the numbered entries of /proc for a process whose parent is the program and
    // whose exe link ends in zuvra-guardian.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int32_t pid = std::stoi(name);
      if (parent_pid(pid) != program) continue;
      std::error_code ec;
      // With an error code, a link that cannot be read gives an empty path, which does not match,
      // instead of an exception for a process that has just ended.
      if (std::filesystem::read_symlink(entry.path() / "exe", ec).filename() == "zuvra-guardian") {
        return process_ref(pid);
      }
    }
    return std::nullopt;
  }

  std::filesystem::path data() const { return home_ / ".local" / "share" / "app.zuvra.desktop"; }
  std::string log() const { return read_file(data() / "zuvra.log").value_or(""); }

  // Order matters: the applications are built from home_'s path, and since members are destroyed
  // in reverse, they go before the directory, and the desktop connection goes before the X server.
  TempDir home_;
  XvfbServer xvfb_;
  std::unique_ptr<XDesktop> desktop_;
  TestApp editor_{home_.path(), "editor"};
  TestApp notes_{home_.path(), "notes"};
};

TEST_F(BreakCrashTest, TheGuardianThawsTheApplicationsWhenTheProgramIsKilled) {
  auto program = take_break();
  ASSERT_TRUE(editor_.stopped() && notes_.stopped());
  // Looked up while the program lives: once it dies, its children get another parent and the
  // search by parent pid finds nothing.
  EXPECT_TRUE(guardian_of(program->pid()));
  program->kill_now();
  EXPECT_TRUE(editor_.becomes_stopped(false, std::chrono::seconds(1)));
  EXPECT_TRUE(notes_.becomes_stopped(false, std::chrono::seconds(1)));
}

// Kills the guardian first and the program second; in the other order the guardian could thaw the
// applications before it dies. A second start in the same home then has to recover from what the
// first left on disk.
TEST_F(BreakCrashTest, WithTheGuardianGoneTooTheNextStartThawsThem) {
  auto program = take_break();
  ASSERT_TRUE(editor_.stopped() && notes_.stopped());
  const auto guardian = guardian_of(program->pid());
  ASSERT_TRUE(guardian);
  ASSERT_GT(guardian->pid, 1);
  // A matching start time shows that the pid still belongs to the process found above, and a pid
  // over 1 keeps kill() from addressing a process group or init.
  ASSERT_EQ(process_start_time(guardian->pid), guardian->start_time);
  ::kill(guardian->pid, SIGKILL);  // the program's child, which the test started through it
  program->kill_now();
  // Expected to time out: for half a second nothing resumes the applications, and the record of
  // them stays on disk for the next start.
  EXPECT_FALSE(editor_.becomes_stopped(false, std::chrono::milliseconds(500)));
  EXPECT_TRUE(std::filesystem::exists(data() / "break_suspended.json"));

  auto again = launch();
  ASSERT_TRUE(again->popup_url()) << log();
  EXPECT_TRUE(editor_.becomes_stopped(false, std::chrono::seconds(5)));
  EXPECT_TRUE(notes_.becomes_stopped(false, std::chrono::seconds(5)));
  EXPECT_NE(log().find("] [Zuvra] Recovered suspended apps from a prior interrupted break\n"), std::string::npos)
      << log();
  // The record is gone after recovery, so a later start does not find the same applications again.
  EXPECT_FALSE(std::filesystem::exists(data() / "break_suspended.json"));
}

}  // namespace
}  // namespace zuvra::testing
