/*
 * Runs a hostile client as uid 65534 beside the test process and measures how the test's own
 * requests and memory fare meanwhile. Two pipes carry the whole exchange: the child reports "done"
 * on its standard output, and closing its standard input tells it to end. Until then one loop
 * takes turns calling ask, sampling resident memory and reading the pipe without blocking. Every
 * early return leaves ran false, so the counts mean something only when ran is true.
 */
#include "support/http_attack.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zuvra::testing {

namespace {

// A line such as "VmRSS:   5120 kB" gives 5120: stol skips the leading blanks and stops at the
// unit. Gives 0 when there is no such line.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

bool can_attack_as_nobody() {
  return ::getuid() == 0 && std::filesystem::exists("/usr/bin/setpriv");
}

AttackSeen attack_as_nobody(const std::string& mode, int port, const std::string& path,
                            const std::function<bool()>& ask) {
  AttackSeen seen;
  // A copy nobody may run, whatever the build folder's modes.
  TempDir dir;
  // mkdtemp makes the folder with mode 0700, so without this another user could not reach the copy
  // inside it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::filesystem::path attacker = dir / "zuvra_http_attacker";
  std::filesystem::copy_file(ZUVRA_HTTP_ATTACKER, attacker);
  std::filesystem::permissions(attacker, std::filesystem::perms(0755));

  const std::string port_text = std::to_string(port);
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   attacker.string(),  mode,           port_text,         path};
  // These pointers go into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec keeps our ends out of the child. If it inherited in[1], closing ours would never
  // give it end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return seen;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return seen;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const long before = resident_kib();
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0 || pid <= 0) {
    ::close(in[1]);
    ::close(out[0]);
    return seen;
  }

  // Our own requests while the attack goes on, until the attacker has sent all it meant to, and a few more while it
  // holds its connections open; then it is told to end.
  std::string said;
  // Rounds made since "done" was seen; the fifth ends the loop.
  int after_done = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (after_done < 5 && std::chrono::steady_clock::now() < give_up) {
    ++seen.asked;
    if (ask()) ++seen.answered;
    seen.rss_growth_kib = std::max(seen.rss_growth_kib, resident_kib() - before);
    pollfd p{out[0], POLLIN, 0};
    if (said.find("done") != std::string::npos) {
      ++after_done;
    } else if (::poll(&p, 1, 0) > 0) {
      char chunk[64];
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;  // the attacker ended early
      // Gathered across reads, so a "done" split between two of them is still found.
      said.append(chunk, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(in[1]);
  // The closed pipe above was the signal to end. A child still running after a minute is killed,
  // and the blocking waitpid then reaps it.
  const auto wait_until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > wait_until) {
      signal_process(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(out[0]);
  seen.rss_growth_kib = std::max(seen.rss_growth_kib, resident_kib() - before);
  // A break or the five-minute limit leaves after_done under 5, and a killed child fails
  // WIFEXITED. setpriv replaces itself with the program, so this exit status is the program's own.
  seen.ran = after_done == 5 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return seen;
}

}  // namespace zuvra::testing
