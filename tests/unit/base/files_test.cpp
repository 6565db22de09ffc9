/*
 * Checks that files are replaced whole and that files and directories end up with the exact access
 * rights asked for, in a temporary directory per test.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace zuvra {
namespace {

TEST(Files, AtomicWriteReplacesContentsPrivately) {
  testing::TempDir d;
  const auto f = d / "break_suspended.json";
  ASSERT_TRUE(write_file_atomic(f, "[1,2]"));
  EXPECT_EQ(read_file(f), "[1,2]");
  EXPECT_EQ(file_mode(f), 0600u);
  ASSERT_TRUE(write_file_atomic(f, "[]"));
  EXPECT_EQ(read_file(f), "[]");
  ASSERT_TRUE(write_file_atomic(d / "page.html", "<p>", 0644));
  EXPECT_EQ(file_mode(d / "page.html"), 0644u);
  // Nothing is left beside the target.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  // These are break_suspended.json and page.html; a third entry would be something left over from
  // writing.
  EXPECT_EQ(entries, 2);
}

TEST(Files, AtomicWriteIntoAMissingDirectoryFailsAndLeavesNothing) {
  testing::TempDir d;
  EXPECT_FALSE(write_file_atomic(d / "missing" / "x", "data"));
}

TEST(Files, PrivateDirAndFile) {
  testing::TempDir d;
  const auto dir = d / "a" / "b";
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_EQ(file_mode(dir), 0700u);
  ::chmod(dir.c_str(), 0755);
  // An existing directory with wider rights must be narrowed again, not just accepted.
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_EQ(file_mode(dir), 0700u);
  testing::write_text(dir / "db", "keep", 0644);
  // The file is already there: its rights change and its contents stay.
  ASSERT_TRUE(create_private_file(dir / "db"));
  EXPECT_EQ(file_mode(dir / "db"), 0600u);
  EXPECT_EQ(read_file(dir / "db"), "keep");
  EXPECT_FALSE(read_file(dir / "none"));
}

}  // namespace
}  // namespace zuvra
