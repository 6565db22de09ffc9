/*
 * Checks the desktop entry that starts the program at login: how its path is quoted for Exec, and
 * how the entry is written, read back and removed. set_enabled returns nothing on success and a
 * value on failure, while enabled returns true or false, or nothing when there is no file path to
 * ask about. The file on disk holds the state: the tests edit it behind the object's back and
 * enabled follows.
 */
#include "platform/linux/autostart.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(Autostart, QuotesTheProgramAsAnExecArgument) {
  // Quoting and string escaping add up: a quote, dollar or backtick gets two backslashes, a
  // backslash becomes four, and a percent sign is doubled so that it is not read as a field code.
  for (const auto& [path, exec] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/bin/zuvra", R"("/usr/bin/zuvra")"},
           {"/opt/My Apps/zuvra", R"("/opt/My Apps/zuvra")"},
           {"/opt/100%/zuvra", R"("/opt/100%%/zuvra")"},
           {"/opt/a\"b/$HOME`x`/zuvra", R"("/opt/a\\"b/\\$HOME\\`x\\`/zuvra")"},
           {"/opt/back\\slash/zuvra", R"("/opt/back\\\\slash/zuvra")"}}) {
    EXPECT_EQ(desktop_exec_argument(path), exec) << path;
  }
}

TEST(Autostart, WritesReadsAndRemovesTheEntry) {
  TempDir dir;
  const auto file = dir / "config/autostart/app.zuvra.desktop";
  auto autostart = xdg_autostart(file, "/opt/My Apps/zuvra");
  EXPECT_EQ(autostart->enabled(), false);

  EXPECT_EQ(autostart->set_enabled(true), std::nullopt);
  EXPECT_EQ(autostart->enabled(), true);
  const std::string text = read_file(file).value_or("");
  EXPECT_NE(text.find("\nExec=\"/opt/My Apps/zuvra\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << text;

  // An entry the session manager skips reads as off.
  for (const std::string line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    write_text(file, "[Desktop Entry]\nType=Application\nExec=zuvra\n" + line + "\n");
    EXPECT_EQ(autostart->enabled(), false) << line;
  }

  EXPECT_EQ(autostart->set_enabled(false), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(autostart->set_enabled(false), std::nullopt);  // already off
  EXPECT_EQ(autostart->enabled(), false);
}

TEST(Autostart, ReportsWhatCannotBeDone) {
  TempDir dir;
  write_text(dir / "blocker", "a file where the folder should be");
  // blocker is a regular file, so no folder can be created beneath it.
  EXPECT_TRUE(xdg_autostart(dir / "blocker/autostart/app.zuvra.desktop", "/usr/bin/zuvra")->set_enabled(true));
  EXPECT_TRUE(xdg_autostart(dir / "a.desktop", "relative/zuvra")->set_enabled(true));
  EXPECT_TRUE(xdg_autostart({}, "/usr/bin/zuvra")->set_enabled(true));
  EXPECT_EQ(xdg_autostart({}, "/usr/bin/zuvra")->enabled(), std::nullopt);
}

}  // namespace
}  // namespace zuvra
