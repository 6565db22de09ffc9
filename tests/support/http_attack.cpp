#include "support/http_attack.h"

#include <fcntl.h>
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
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::filesystem::path attacker = dir / "zuvra_http_attacker";
  std::filesystem::copy_file(ZUVRA_HTTP_ATTACKER, attacker);
  std::filesystem::permissions(attacker, std::filesystem::perms(0755));

  const std::string port_text = std::to_string(port);
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   attacker.string(),  mode,           port_text,         path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const long before = resident_kib();
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0 || pid <= 0) return seen;

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      signal_process(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ++seen.asked;
    if (ask()) ++seen.answered;
    seen.rss_growth_kib = std::max(seen.rss_growth_kib, resident_kib() - before);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  seen.rss_growth_kib = std::max(seen.rss_growth_kib, resident_kib() - before);
  seen.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return seen;
}

}  // namespace zuvra::testing
