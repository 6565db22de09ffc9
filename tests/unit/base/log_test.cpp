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
  if (::geteuid() == 0) {
    // root writes through permission bits; a directory that does not exist is just as unwritable.
    set_log_dir(dir_ / "missing");
  } else {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    set_log_dir(dir_.path());
  }
  ::testing::internal::CaptureStdout();
  log_ts("still here");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[2025-03-03 09:05:07] [Zuvra] still here\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zuvra.log"));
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
