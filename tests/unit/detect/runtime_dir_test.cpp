#include "detect/runtime_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "base/files.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;

class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ::chmod(xdg_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", xdg_.path().c_str(), 1);
  }
  // The next tests of this process make their temp folders where the process began, not in ours (removed then).
  void TearDown() override {
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  const std::pair<const char*, std::optional<std::string>> saved_[2] = {{"TMPDIR", env("TMPDIR")},
                                                                        {"XDG_RUNTIME_DIR", env("XDG_RUNTIME_DIR")}};
  TempDir tmp_, xdg_, elsewhere_;
};

TEST_F(RuntimeDir, UsesTheUsersRuntimeDirectoryAndKeepsTheFirstChoice) {
  const auto dir = runtime_dir();
  EXPECT_EQ(dir, xdg_ / "app.zuvra.desktop");
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(block_page_file(), dir / "zuvra_parked.html");
  EXPECT_EQ(state_script_file(), dir / "zuvra_state.js");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(runtime_dir(), dir);
}

TEST_F(RuntimeDir, MakesAPrivateDirectoryOfItsOwnWhenTheRuntimeDirectoryIsUnusable) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"unset", [] { ::unsetenv("XDG_RUNTIME_DIR"); }},
      {"relative", [] { ::setenv("XDG_RUNTIME_DIR", "run/user/1000", 1); }},
      {"missing", [&] { ::setenv("XDG_RUNTIME_DIR", (xdg_ / "gone").c_str(), 1); }},
      {"writable by others", [&] { ::chmod(xdg_.path().c_str(), 0777); }},
      {"our name is a link elsewhere",
       [&] { std::filesystem::create_directory_symlink(elsewhere_.path(), xdg_ / "app.zuvra.desktop"); }},
  };
  for (const auto& [what, spoil] : cases) {
    SetUp();
    spoil();
    const auto dir = choose_runtime_dir();
    EXPECT_EQ(dir.parent_path(), tmp_.path()) << what;
    EXPECT_EQ(dir.filename().string().rfind("zuvra-", 0), 0u) << what;
    EXPECT_EQ(file_mode(dir), 0700u) << what;
    std::error_code ec;
    std::filesystem::remove(xdg_ / "app.zuvra.desktop", ec);
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere_.path()));
}

}  // namespace
}  // namespace zuvra
