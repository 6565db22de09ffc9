/*
 * Tests where the program puts its private runtime folder, using real directories and the process
 * environment. The candidates are tried in order: a folder under XDG_RUNTIME_DIR, then "runtime"
 * in the data folder, then a fresh folder under TMPDIR. Each table case spoils one candidate and
 * checks that the next one is taken, with mode 0700 and without following a planted link.
 */
#include "detect/runtime_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "base/files.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using testing::write_text;

// An environment variable put back as it was when the test ends.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    // Copied into a string, because the pointer from getenv may not survive a later setenv of the
    // same name.
    if (const char* v = std::getenv(name)) value_ = v;
  }
  ~SavedEnv() {
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was unset, which the destructor restores as unset rather than as an
  // empty value.
  std::optional<std::string> value_;
};

class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ::chmod(xdg_.path().c_str(), 0700);
    ::chmod(data_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", xdg_.path().c_str(), 1);
    // Drops the remembered choice, so the next runtime_dir() looks at the variables set above.
    forget_runtime_dir();
  }
  void TearDown() override { forget_runtime_dir(); }
  SavedEnv saved_tmp_{"TMPDIR"}, saved_xdg_{"XDG_RUNTIME_DIR"};
  TempDir tmp_, xdg_, elsewhere_, data_;
};

TEST_F(RuntimeDir, UsesTheUsersRuntimeDirectoryAndKeepsTheFirstChoice) {
  const auto dir = runtime_dir();
  EXPECT_EQ(dir, xdg_ / "app.zuvra.desktop");
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(block_page_file(), dir / "zuvra_parked.html");
  EXPECT_EQ(state_script_file(), dir / "zuvra_state.js");
  ::unsetenv("XDG_RUNTIME_DIR");
  // The variable is gone, yet the answer stays the same: the first choice is remembered, not
  // worked out again.
  EXPECT_EQ(runtime_dir(), dir);
}

TEST_F(RuntimeDir, FallsBackOnTheSameFolderInTheDataFolderWhenTheRuntimeDirectoryIsUnusable) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"unset", [] { ::unsetenv("XDG_RUNTIME_DIR"); }},
      {"relative", [] { ::setenv("XDG_RUNTIME_DIR", "run/user/1000", 1); }},
      {"missing", [&] { ::setenv("XDG_RUNTIME_DIR", (xdg_ / "gone").c_str(), 1); }},
      {"writable by others", [&] { ::chmod(xdg_.path().c_str(), 0777); }},
      {"our name is a link elsewhere",
       [&] { std::filesystem::create_directory_symlink(elsewhere_.path(), xdg_ / "app.zuvra.desktop"); }},
  };
  for (const auto& [what, spoil] : cases) {
    // Undoes the previous case, for example the 0777 mode, so that each case spoils just one
    // thing.
    SetUp();
    spoil();
    const auto dir = choose_runtime_dir(data_.path());
    EXPECT_EQ(dir, data_ / "runtime") << what;
    EXPECT_EQ(file_mode(dir), 0700u) << what;
    // What an earlier run left there is found again.
    write_text(dir / "zuvra_parked.html", "page");
    EXPECT_EQ(choose_runtime_dir(data_.path()), dir) << what;
    EXPECT_EQ(read_file(dir / "zuvra_parked.html"), "page") << what;
    std::error_code ec;
    // Removes the link itself, not its target; with the error code, a missing name does not throw.
    std::filesystem::remove(xdg_ / "app.zuvra.desktop", ec);
  }
  // Nothing was written through the link, and no temp folder was made while the data folder could
  // serve.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere_.path()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(RuntimeDir, MakesATempFolderOnlyWhenTheDataFolderCannotServe) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"no data folder", [] {}},
      {"data folder open to others", [&] { ::chmod(data_.path().c_str(), 0755); }},
      {"runtime is a link elsewhere",
       [&] { std::filesystem::create_directory_symlink(elsewhere_.path(), data_ / "runtime"); }},
  };
  for (const auto& [what, spoil] : cases) {
    spoil();
    // Compared as a string_view, since == on two char pointers would compare addresses.
    const auto dir = choose_runtime_dir(std::string_view(what) == "no data folder" ? "" : data_.path());
    EXPECT_EQ(dir.parent_path(), tmp_.path()) << what;
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the name open.
    EXPECT_EQ(dir.filename().string().rfind("zuvra-", 0), 0u) << what;
    EXPECT_EQ(file_mode(dir), 0700u) << what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere_.path()));
}

}  // namespace
}  // namespace zuvra
