#include "base/process_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using testing::local_time;
using testing::write_text;

class ProcessCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_missing_programs();
    set_path(dir_.path().string() + ":/usr/bin:/bin");
  }
  void TearDown() override { forget_missing_programs(); }
  static void set_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
  void install_probe() { write_text(dir_ / "zuvra-probe", "#!/bin/sh\necho here\n", 0755); }

  ScriptedClock clock_{local_time(2025, 3, 3, 9, 0, 0)};
  ClockOverride override_{clock_};
  TempDir dir_;
};

TEST_F(ProcessCacheTest, AMissingProgramIsNotLookedForAgainUntilAMinutePasses) {
  EXPECT_FALSE(run_if_installed({"zuvra-probe"}).started);
  install_probe();
  // Remembered as missing: nothing is started even though the program is there now.
  EXPECT_FALSE(run_if_installed({"zuvra-probe"}).started);
  clock_.advance_secs(59);
  EXPECT_FALSE(run_if_installed({"zuvra-probe"}).started);
  clock_.advance_secs(1);
  const ProcessResult r = run_if_installed({"zuvra-probe"});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "here\n");
}

TEST_F(ProcessCacheTest, AChangedPathIsSeenAtOnce) {
  EXPECT_FALSE(run_if_installed({"zuvra-probe"}).started);
  TempDir other;
  write_text(other / "zuvra-probe", "#!/bin/sh\necho other\n", 0755);
  set_path(other.path().string() + ":" + dir_.path().string());
  EXPECT_EQ(run_if_installed({"zuvra-probe"}).out, "other\n");
}

TEST_F(ProcessCacheTest, APresentProgramThatFailsIsStartedEveryTime) {
  write_text(dir_ / "zuvra-probe", "#!/bin/sh\necho run >> \"$0.count\"\nexit 1\n", 0755);
  for (int i = 0; i < 3; ++i) {
    const ProcessResult r = run_if_installed({"zuvra-probe"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_EQ(read_file(dir_ / "zuvra-probe.count"), "run\nrun\nrun\n");
}

TEST_F(ProcessCacheTest, DetachedStartsShareTheMemoryOfMissingPrograms) {
  EXPECT_FALSE(spawn_if_installed({"zuvra-probe"}));
  install_probe();
  EXPECT_FALSE(run_if_installed({"zuvra-probe"}).started);
  EXPECT_FALSE(spawn_if_installed({"zuvra-probe"}));
  clock_.advance_secs(60);
  EXPECT_TRUE(spawn_if_installed({"zuvra-probe"}));
  EXPECT_TRUE(run_if_installed({"zuvra-probe"}).success());
}

}  // namespace
}  // namespace zuvra
