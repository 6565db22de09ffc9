#include "base/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zuvra {
namespace {

using namespace std::chrono_literals;

TEST(Process, ReportsExitCodeAndBothStreams) {
  const ProcessResult r = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  const ProcessResult r = run_process({"printf", "%s|", "$(echo hi); `id`", "a b"});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "$(echo hi); `id`|a b|");
}

TEST(Process, InvalidUtf8OutputIsReplaced) {
  const ProcessResult r = run_process({"printf", "ok\\377\\n"});
  EXPECT_EQ(r.out, "ok\xEF\xBF\xBD\n");
}

TEST(Process, TimeoutKillsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process({"sleep", "30"}, {.timeout = 200ms});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_code);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, MissingProgramIsNotStarted) {
  const ProcessResult r = run_process({"zuvra-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(program_exists("zuvra-no-such-program"));
  EXPECT_TRUE(program_exists("sh"));
  EXPECT_FALSE(spawn_detached({"zuvra-no-such-program"}));
}

TEST(Process, InputReachesTheChild) {
  const ProcessResult r = run_process({"cat"}, {.input = std::string("line\n")});
  EXPECT_EQ(r.out, "line\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  const ProcessResult r =
      run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, {.timeout = 10s});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

// Children of this process that have ended but were not waited for.
int zombie_children() {
  int zombies = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z') ++zombies;
  }
  closedir(d);
  return zombies;
}

TEST(Process, DetachedChildrenAreReaped) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spawn_detached({"true"}));
  int zombies = -1;
  for (int tries = 0; tries < 200 && zombies != 0; ++tries) {
    std::this_thread::sleep_for(10ms);
    zombies = zombie_children();
  }
  EXPECT_EQ(zombies, 0);
}

// Signal 0 only asks whether a signal could be sent, so a broken guard shows here as `true` and harms nothing.
TEST(Process, SignalsRefuseEveryPidBelowOne) {
  for (pid_t pid : {pid_t{-1}, pid_t{0}, pid_t{-12345}}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(signal_process(pid, 0));
  }
  pid_t child = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(signal_process(child, SIGKILL));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace zuvra
