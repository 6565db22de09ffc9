#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using testing::local_time;

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_log_for_tests(); }
  ScriptedClock clock_{local_time(2025, 3, 3, 9, 5, 7, 60)};
  ClockOverride override_{clock_};
  TempDir dir_;
};

TEST_F(LogTest, WritesTheSameLineToStandardOutputAndTheFile) {
  set_log_dir(dir_.path());
  ::testing::internal::CaptureStdout();
  log_ts("Zuvra running.");
  log_ts("SQLite: {}", "/x/zuvra.db");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string expected = "[2025-03-03 09:05:07] [Zuvra] Zuvra running.\n[2025-03-03 09:05:07] [Zuvra] SQLite: /x/zuvra.db\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(read_file(dir_ / "zuvra.log"), expected);
  EXPECT_EQ(file_mode(dir_ / "zuvra.log"), 0600u);
}

TEST_F(LogTest, LinesBeforeSetLogDirReachOnlyStandardOutput) {
  ::testing::internal::CaptureStdout();
  log_ts("early");
  set_log_dir(dir_.path());
  log_ts("late");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[2025-03-03 09:05:07] [Zuvra] early\n[2025-03-03 09:05:07] [Zuvra] late\n");
  EXPECT_EQ(read_file(dir_ / "zuvra.log"), "[2025-03-03 09:05:07] [Zuvra] late\n");
}

TEST_F(LogTest, RotatesOnlyAFileOverTwoMebibytes) {
  struct Case {
    size_t size;
    bool rotated;
  };
  for (const Case c : {Case{2'097'153, true}, Case{2'097'152, false}}) {
    TempDir d;
    testing::write_text(d / "zuvra.log", std::string(c.size, 'x'));
    testing::write_text(d / "zuvra.log.1", "older");
    set_log_dir(d.path());
    log_ts("next");
    const std::string line = "[2025-03-03 09:05:07] [Zuvra] next\n";
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(d / "zuvra.log.1"), c.size);
      EXPECT_EQ(read_file(d / "zuvra.log"), line);
    } else {
      EXPECT_EQ(read_file(d / "zuvra.log.1"), "older");
      EXPECT_EQ(std::filesystem::file_size(d / "zuvra.log"), c.size + line.size());
    }
    reset_log_for_tests();
  }
}

TEST_F(LogTest, UnwritableDirectoryLeavesLoggingOnStandardOutput) {
  // A folder under a regular file cannot exist, whoever runs the test (root included).
  testing::write_text(dir_ / "plain", "a file");
  ::testing::internal::CaptureStderr();
  set_log_dir(dir_ / "plain");
  ::testing::internal::CaptureStdout();
  log_ts("still here");
  log_ts("and here");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[2025-03-03 09:05:07] [Zuvra] still here\n[2025-03-03 09:05:07] [Zuvra] and here\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot be opened"), std::string::npos) << err;
  EXPECT_NE(err.find("logging to standard output only"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
}

// A full disk (a log file that refuses every write) and a rotation that cannot happen are each said once.
TEST_F(LogTest, AFailingLogFileIsSaidOnceOnStandardError) {
  struct Case {
    const char* name;
    void (*arrange)(const std::filesystem::path&);
    const char* said;
  };
  const Case cases[] = {
      {"full disk", [](const std::filesystem::path& d) { std::filesystem::create_symlink("/dev/full", d / "zuvra.log"); },
       "cannot be written"},
      {"rotation", [](const std::filesystem::path& d) {
         testing::write_text(d / "zuvra.log", std::string(2'097'153, 'x'));
         std::filesystem::create_directories(d / "zuvra.log.1" / "in the way");
       }, "cannot be rotated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.arrange(d.path());
    ::testing::internal::CaptureStderr();
    set_log_dir(d.path());
    log_ts("one");
    log_ts("two");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    reset_log_for_tests();
  }
}

TEST_F(LogTest, AnExistingLooserLogFileIsTightenedToOwnerOnly) {
  testing::write_text(dir_ / "zuvra.log", "older\n");
  std::filesystem::permissions(dir_ / "zuvra.log", std::filesystem::perms(0644));
  set_log_dir(dir_.path());
  EXPECT_EQ(file_mode(dir_ / "zuvra.log"), 0600u);
  EXPECT_EQ(read_file(dir_ / "zuvra.log"), "older\n");
}

TEST_F(LogTest, SecondSetLogDirMovesToTheNewFile) {
  TempDir other;
  set_log_dir(dir_.path());
  log_ts("one");
  set_log_dir(other.path());
  log_ts("two");
  EXPECT_EQ(read_file(dir_ / "zuvra.log"), "[2025-03-03 09:05:07] [Zuvra] one\n");
  EXPECT_EQ(read_file(other / "zuvra.log"), "[2025-03-03 09:05:07] [Zuvra] two\n");
}

}  // namespace
}  // namespace zuvra
