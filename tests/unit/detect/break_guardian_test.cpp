// The guardian of an enforced break, as a real process: it continues the frozen applications when the program
// that started it dies (here a forked stand-in, killed with SIGKILL), and leaves them alone when the break ended.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "detect/suspendable.h"
#include "platform/break_guardian.h"
#include "support/temp_dir.h"
#include "support/test_apps.h"

namespace zuvra::testing {
namespace {

const std::filesystem::path kGuardian = GUARDIAN_PROGRAM;

TEST(BreakGuardian, HoldsOnlyWhatStillRunsAndLeavesQuietlyWhenReleased) {
  TempDir dir;
  TestApp a(dir.path(), "editor");
  TestApp b(dir.path(), "notes");
  const ProcessRef stale{b.pid(), b.ref().start_time + 1};
  auto guardian = BreakGuardian::start(kGuardian, {a.ref(), stale});
  ASSERT_TRUE(guardian);
  EXPECT_EQ(guardian->held(), std::vector<ProcessRef>{a.ref()});

  ASSERT_TRUE(suspend_pid(a.ref()));
  ASSERT_TRUE(a.becomes_stopped(true));
  guardian->release();  // the break ended without the program resuming: the guardian does not either
  EXPECT_FALSE(a.becomes_stopped(false, std::chrono::milliseconds(300)));
  resume_pid(a.ref());

  EXPECT_FALSE(BreakGuardian::start(dir / "no-such-guardian", {a.ref()}));
}

TEST(BreakGuardian, ContinuesEverythingWhenTheProgramIsKilled) {
  TempDir dir;
  TestApp a(dir.path(), "editor");
  TestApp b(dir.path(), "notes");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The stand-in for the program: starts the guardian, freezes both, says so and waits to be killed. The test is
  // single-threaded here, so the fork may go on as a normal process.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(ready[0]);
    auto guardian = BreakGuardian::start(kGuardian, {a.ref(), b.ref()});
    bool frozen = guardian && guardian->held().size() == 2;
    for (const ProcessRef& p : {a.ref(), b.ref()}) frozen = frozen && suspend_pid(p);
    const char word = frozen ? 'y' : 'n';
    (void)!::write(ready[1], &word, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char word = 0;
  ASSERT_EQ(::read(ready[0], &word, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(word, 'y');
  EXPECT_TRUE(a.becomes_stopped(true));
  EXPECT_TRUE(b.becomes_stopped(true));

  ASSERT_GT(program, 0);
  ::kill(program, SIGKILL);  // our own child
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(a.becomes_stopped(false, std::chrono::seconds(1)));
  EXPECT_TRUE(b.becomes_stopped(false, std::chrono::seconds(1)));
}

TEST(BreakGuardian, ContinuesEverythingWhenItIsAskedToEnd) {
  TempDir dir;
  TestApp a(dir.path(), "editor");
  auto guardian = BreakGuardian::start(kGuardian, {a.ref()});
  ASSERT_TRUE(guardian);
  ASSERT_TRUE(suspend_pid(a.ref()));
  ASSERT_GT(guardian->pid(), 0);
  ::kill(guardian->pid(), SIGTERM);  // our own child
  EXPECT_TRUE(a.becomes_stopped(false, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace zuvra::testing
