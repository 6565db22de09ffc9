/*
 * Keeps a second process ready to continue frozen processes should the program go away without a
 * word. start() spawns the guardian, sends it one "pid start_time" line per target and then "go",
 * and waits for a "held" answer with the pids it could open. After that the guardian only listens:
 * "done" makes it leave, while end of input or a termination signal makes it send SIGCONT to all
 * it holds. Targets must therefore be frozen only after start() has returned, and running again
 * before release() is called.
 */
#include "platform/break_guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "platform/process_guard.h"

extern char** environ;

namespace zuvra {

namespace {

constexpr char kDone[] = "done";
constexpr char kGo[] = "go";

// One line from fd (without its line feed); nothing at the end of input, on an error, when `stop` is raised or
// when the deadline passes.
std::optional<std::string> read_line(int fd, std::string& buffer, const volatile sig_atomic_t* stop,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    // The buffer is searched before polling because one read may bring several lines, and poll()
    // says nothing of bytes already taken from fd. Calls on one fd must share one buffer.
    if (const size_t nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (stop != nullptr && *stop) return std::nullopt;
    int wait_ms = 1000;  // the stop flag is looked at again at least once a second
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    // An interrupted poll goes round again, so a signal whose handler raised the stop flag is
    // noticed at once, not after the full second.
    if ((ready < 0 && errno == EINTR) || (ready == 0 && !deadline)) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

volatile sig_atomic_t g_terminate = 0;

void on_terminate(int) { g_terminate = 1; }

// Waits for the child without blocking for good: it looks every 5 ms until the patience runs out,
// then kills it and collects it, so no zombie stays. An error other than EINTR means there is no
// such child left to wait for.
void reap(pid_t pid, std::chrono::milliseconds patience) {
  if (pid <= 0) return;
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);  // our own child, pid > 0
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<BreakGuardian> BreakGuardian::start(const std::filesystem::path& program,
                                                    const std::vector<ProcessRef>& targets,
                                                    std::chrono::milliseconds patience) {
  if (program.empty()) return nullptr;
  int in[2];   // program -> guardian: a socket, so a write to a guardian that left raises no SIGPIPE
  int out[2];  // guardian -> program
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps just these two ends. Were it to
  // inherit in[1] as well, it would hold its own input open and never see the end of input when
  // the program dies.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // A spawned child inherits the caller's signal mask; a blocked SIGTERM would never reach
  // on_terminate.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A session of its own: a signal to the program's process group or terminal does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0 || pid <= 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  std::unique_ptr<BreakGuardian> g(new BreakGuardian(pid, in[1]));

  std::string request;
  for (const ProcessRef& t : targets) request += std::to_string(t.pid) + " " + std::to_string(t.start_time) + "\n";
  request += std::string(kGo) + "\n";
  std::string buffer;
  const auto answer = write_all(in[1], request)
                          ? read_line(out[0], buffer, nullptr, std::chrono::steady_clock::now() + patience)
                          : std::nullopt;
  ::close(out[0]);
  if (!answer || answer->rfind("held", 0) != 0) return nullptr;  // the destructor sends it away
  // "held 120 345" leaves " 120 345" here. Targets the guardian could not open are missing from
  // the answer, so held_ can be shorter than targets.
  std::istringstream ids(answer->substr(4));
  for (int32_t id = 0; ids >> id;) {
    for (const ProcessRef& t : targets) {
      if (t.pid == id) {
        g->held_.push_back(t);
        break;
      }
    }
  }
  return g;
}

BreakGuardian::~BreakGuardian() { release(); }

void BreakGuardian::release() {
  if (to_guardian_ >= 0) {
    // "done" has to go out before the close, since a bare close looks like the program's death and
    // would set the targets running. Both fields end at -1, which makes a second call, such as the
    // destructor's, do nothing.
    write_all(to_guardian_, std::string(kDone) + "\n");
    ::close(to_guardian_);
    to_guardian_ = -1;
  }
  if (pid_ > 0) {
    reap(pid_, std::chrono::seconds(2));
    pid_ = -1;
  }
}

int run_break_guardian(int in_fd, int out_fd) {
  struct sigaction sa{};
  sa.sa_handler = on_terminate;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<ProcessHandle> held;
  std::string buffer;
  for (;;) {
    const auto line = read_line(in_fd, buffer, &g_terminate, std::nullopt);
    if (!line) return 1;  // nothing is frozen yet: nothing to continue
    if (*line == kGo) break;
    std::istringstream fields(*line);
    ProcessRef ref;
    if (fields >> ref.pid >> ref.start_time) {
      if (auto h = ProcessHandle::open(ref)) held.push_back(std::move(*h));
    }
  }
  std::string answer = "held";
  for (const ProcessHandle& h : held) answer += " " + std::to_string(h.ref().pid);
  write_all(out_fd, answer + "\n");
  ::close(out_fd);

  // Lines other than "done" are ignored. The buffer is the one used above, as "done" may already
  // have come in with earlier lines.
  for (;;) {
    const auto line = read_line(in_fd, buffer, &g_terminate, std::nullopt);
    if (line && *line == kDone) return 0;
    if (!line) break;
  }
  for (const ProcessHandle& h : held) h.signal(SIGCONT);
  return 0;
}

std::filesystem::path guardian_beside_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / "zuvra-guardian";
}

}  // namespace zuvra
