// The break recovery file: its form, its atomic writing, and what a start after a crash does with it.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "detect/break_recovery.h"
#include "detect/suspendable.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "support/test_apps.h"

namespace zuvra::testing {
namespace {

// An empty list parses to an empty vector, which is a success and differs from the missing result
// for bad text. One bad entry rejects the whole text: 99999999999, for example, does not fit a
// 32-bit process id, and a start time may not be negative.
TEST(BreakRecoveryText, CompactIdsWithStartTimesAndNothingElse) {
  EXPECT_EQ(recovery_text({{4242, 98765}, {7, 1}}), R"([{"pid":4242,"start":98765},{"pid":7,"start":1}])");
  EXPECT_EQ(recovery_text({}), "[]");
  EXPECT_EQ(parse_recovery_text(R"([{"pid":4242,"start":98765}])"), (std::vector<ProcessRef>{{4242, 98765}}));
  EXPECT_EQ(parse_recovery_text("[]"), std::vector<ProcessRef>{});
  for (const char* bad : {"", "{}", "[1,2]", R"([{"pid":1}])", R"([{"pid":"1","start":2}])",
                          R"([{"pid":99999999999,"start":1}])", R"([{"pid":1,"start":-2}])", "[{"}) {
    EXPECT_FALSE(parse_recovery_text(bad)) << bad;
  }
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { set_log_dir(dir_.path()); }
  // The log directory is a global setting, so it is reset before the temporary folder goes away
  // with the fixture.
  void TearDown() override { reset_log_for_tests(); }
  std::string log() const { return read_file(dir_ / "zuvra.log").value_or(""); }
  // The path is optional; dereferencing it is valid here because this shell was given a data
  // directory.
  std::filesystem::path file() const { return *break_recovery_path(app_); }

  // The declaration order matters: the shell is built from the folder's path and the app from the
  // shell.
  TempDir dir_;
  RecordingShell shell_{dir_.path()};
  App app_{shell_};
};

TEST_F(RecoveryTest, OnePathInTheDataDirectoryNoneWithoutOne) {
  EXPECT_EQ(break_recovery_path(app_), dir_ / "break_suspended.json");
  RecordingShell no_dir;
  App without(no_dir);
  EXPECT_FALSE(break_recovery_path(without));
}

TEST_F(RecoveryTest, WrittenAtomicallyAndPrivately) {
  // Starting from an existing file shows that its content is replaced whole and that the result is
  // private all the same.
  write_text(file(), "old");
  ASSERT_TRUE(write_recovery_file(file(), {{12, 34}}));
  EXPECT_EQ(read_file(file()), R"([{"pid":12,"start":34}])");
  EXPECT_EQ(file_mode(file()), 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    // The fixture logs into this same folder, so the log is not counted as a leftover.
    if (e.path().filename() != "zuvra.log") names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"break_suspended.json"});  // no temp file left beside it
  EXPECT_FALSE(write_recovery_file(dir_ / "missing" / "break_suspended.json", {{12, 34}}));
}

TEST_F(RecoveryTest, ResumesWhatTheFileListsAndDeletesIt) {
  TestApp app(dir_.path(), "editor");
  ASSERT_TRUE(suspend_pid(app.ref()));
  ASSERT_TRUE(app.becomes_stopped(true));
  // The second entry has the same process id with a start time one higher, so it names a process
  // that is not running. It must not keep the real entry from being resumed or the file from being
  // deleted.
  ASSERT_TRUE(write_recovery_file(file(), {app.ref(), {app.pid(), app.ref().start_time + 1}}));
  recover_suspended_apps(app_);
  EXPECT_TRUE(app.becomes_stopped(false));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_NE(log().find("] [Zuvra] Recovered suspended apps from a prior interrupted break\n"), std::string::npos);
}

// With no file, recovery returns without logging. A file holding an empty list still counts as an
// interrupted break, so it is deleted and logged.
TEST_F(RecoveryTest, AnEmptyListIsStillARecoveryNoFileIsNothing) {
  recover_suspended_apps(app_);
  EXPECT_EQ(log(), "");
  write_text(file(), "[]");
  recover_suspended_apps(app_);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_NE(log().find("Recovered suspended apps from a prior interrupted break"), std::string::npos);
}

TEST_F(RecoveryTest, AnUnparsableFileIsKeptAsideAndLoggedNothingResumed) {
  TestApp app(dir_.path(), "editor");
  ASSERT_TRUE(suspend_pid(app.ref()));
  ASSERT_TRUE(app.becomes_stopped(true));
  // An id alone could by now belong to another process, and the start time is what tells them
  // apart. The list is therefore refused, the app stays stopped, and the text is kept under a new
  // name.
  write_text(file(), "[" + std::to_string(app.pid()) + "]");  // no start time: nothing can be checked
  recover_suspended_apps(app_);
  EXPECT_TRUE(app.stopped());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(read_file(dir_ / "break_suspended.json.unreadable"), "[" + std::to_string(app.pid()) + "]");
  EXPECT_NE(log().find("] [Zuvra] Break recovery file unreadable - nothing resumed, kept as " +
                       (dir_ / "break_suspended.json.unreadable").string() + "\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("Recovered suspended apps"), std::string::npos);
  // Recovery left the app stopped, so the test continues it itself.
  resume_pid(app.ref());
}

}  // namespace
}  // namespace zuvra::testing
