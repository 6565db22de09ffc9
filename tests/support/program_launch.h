// The real program started as a user would start it, with a private HOME and its standard output read by the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"

namespace zuvra::testing {

class ProgramLaunch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kPatience = std::chrono::seconds(30);

  // `path` is the program's PATH; `extra_env` adds NAME=value entries, each in place of one of the above it names;
  // `args` follow the program's name; `file` is the program (the build's when empty). Its standard output and
  // standard error both come to line_after().
  explicit ProgramLaunch(const std::filesystem::path& home, const std::string& path = "/usr/bin:/bin",
                         const std::vector<std::string>& extra_env = {}, std::vector<std::string> args = {},
                         const std::filesystem::path& file = {}) {
    const char* build = std::getenv("ZUVRA_BINARY_DIR");  // set by ctest
    const std::string program = !file.empty()       ? file.string()
                                : build != nullptr ? std::string(build) + "/zuvra"
                                                   : std::string(ZUVRA_PROGRAM);
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
                                    "PATH=" + path, "TMPDIR=" + home.string()};
    for (const std::string& e : extra_env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
      env.push_back(e);
    }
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
  ~ProgramLaunch() {
    if (!status_ && signal_process(pid_, SIGKILL)) ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  ProgramLaunch(const ProgramLaunch&) = delete;
  ProgramLaunch& operator=(const ProgramLaunch&) = delete;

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
    while (!status_ && pid_ > 0 && Clock::now() < until) {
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

}  // namespace zuvra::testing
