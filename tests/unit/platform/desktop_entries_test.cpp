/*
 * Checks how desktop entry files are parsed, gathered from several folders and matched to a
 * running program. parse_desktop_entry handles one text, read_desktop_entries merges folders with
 * earlier ones winning, and DesktopEntries::name_for looks up a display name from a program path,
 * window class and instance. The tests write real files into temporary folders, whose order in the
 * list is the order of precedence. Some tests also change environment variables such as PATH,
 * which are shared by the whole process.
 */
#include "platform/linux/desktop_entries.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(DesktopEntry, ReadsTheDesktopEntryGroupOnly) {
  // The text carries three traps: an escaped space in Name, a localised name that must not replace
  // the plain one, and a later group with its own Name and Exec.
  const auto e = parse_desktop_entry(
      "# comment\n[Desktop Entry]\nType=Application\nName=Text\\sEditor\nName[de]=Texteditor\n"
      "Exec=env GDK_BACKEND=x11 \"/opt/My Editor/editor\" %U\nTryExec=editor\nStartupWMClass=Editor\n"
      "[Desktop Action new]\nName=New Window\nExec=other\n",
      "org.example.Editor");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Text Editor");
  EXPECT_EQ(e->startup_wm_class, "Editor");
  // The env prefix with its assignment and the %U field code are dropped, and the quoted path
  // keeps its space. TryExec adds the second program.
  EXPECT_EQ(e->programs, (std::vector<std::string>{"/opt/My Editor/editor", "editor"}));
}

// In order: a wrong type, a Hidden entry, a missing name and a wrong group. NoDisplay is
// different: the entry is kept and only flagged.
TEST(DesktopEntry, SkipsWhatIsNoApplication) {
  EXPECT_FALSE(parse_desktop_entry("[Desktop Entry]\nType=Link\nName=L\n", "l"));
  EXPECT_FALSE(parse_desktop_entry("[Desktop Entry]\nType=Application\nName=H\nHidden=true\n", "h"));
  EXPECT_FALSE(parse_desktop_entry("[Desktop Entry]\nType=Application\n", "n"));
  EXPECT_FALSE(parse_desktop_entry("[Other]\nType=Application\nName=X\n", "x"));
  EXPECT_TRUE(parse_desktop_entry("[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\n", "h")->no_display);
}

class DesktopLookup : public ::testing::Test {
 protected:
  void entry(const TempDir& dir, const std::string& file, const std::string& body) {
    write_text(dir / file, "[Desktop Entry]\nType=Application\n" + body);
  }
  TempDir user_, system_, bin_;
};

TEST_F(DesktopLookup, MatchesByClassThenIdThenProgram) {
  // Made executable and put first on PATH, so that the bare name tool in an Exec line resolves to
  // this file.
  write_text(bin_ / "tool", "#!/bin/sh\n", 0755);
  ::setenv("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str(), 1);
  entry(system_, "google-chrome.desktop", "Name=Google Chrome\nExec=/usr/bin/google-chrome-stable %U\n");
  entry(system_, "firefox-esr.desktop", "Name=Firefox ESR\nExec=/usr/lib/firefox-esr/firefox-esr %u\n");
  entry(system_, "code.desktop", "Name=Visual Code\nStartupWMClass=Code\nExec=/usr/share/code/code\n");
  entry(system_, "org.gnome.Calculator.desktop", "Name=Calculator\nExec=gnome-calculator\n");
  entry(system_, "kde/tool.desktop", "Name=Tool\nExec=tool --x\n");
  entry(system_, "helper.desktop", "Name=Chrome Helper\nNoDisplay=true\nExec=/opt/google/chrome/chrome\n");
  entry(system_, "chrome-app.desktop", "Name=Chrome Shown\nExec=/opt/google/chrome/chrome --app\n");
  // The same id is in both folders; user_ comes first in the list below, so its name wins.
  entry(system_, "vim.desktop", "Name=Vim (system)\nExec=vim\n");
  entry(user_, "vim.desktop", "Name=Vim (mine)\nExec=vim\n");
  DesktopEntries entries({user_.path(), system_.path()});
  struct Case {
    std::string exe, wm_class, instance;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/opt/google/chrome/chrome", "Google-chrome", "google-chrome", "Google Chrome"},  // file id = class
      {"/usr/share/code/code", "Code", "code", "Visual Code"},                            // StartupWMClass
      {"/x/y", "CODE", "", "Visual Code"},                                                // ignoring case
      {"/usr/bin/gnome-calculator", "", "calculator", "Calculator"},  // last part of a reverse-domain id
      {(bin_ / "tool").string(), "", "", "Tool"},              // the program resolved on PATH
      {"/elsewhere/firefox-esr", "Navigator", "", "Firefox ESR"},   // same base name as the program
      {"/opt/google/chrome/chrome", "", "", "Chrome Shown"},         // a visible entry before a hidden one
      {"/usr/bin/vim", "", "", "Vim (mine)"},                        // the user's folder first
      {"/usr/bin/unknown", "Unknown", "unknown", std::nullopt},
  };
  // An empty class or instance gives no match of its own, so those cases fall through to the next
  // step. /opt/google/chrome/chrome shows the order: with its class it finds Google Chrome by id,
  // without it Chrome Shown by program.
  for (const auto& c : cases) EXPECT_EQ(entries.name_for(c.exe, c.wm_class, c.instance), c.name) << c.exe;
}

TEST_F(DesktopLookup, SeesAnEntryInstalledLater) {
  // An older folder time, so that adding a file surely changes it.
  std::filesystem::last_write_time(system_.path(),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  DesktopEntries entries({system_.path()});
  // A miss before the entry exists; the same object must not hold on to it afterwards.
  EXPECT_EQ(entries.name_for("/opt/new/new-app", "New-app", "new-app"), std::nullopt);
  // There is no Exec line, so the match comes from the file id new-app.
  entry(system_, "new-app.desktop", "Name=New App\n");
  EXPECT_EQ(entries.name_for("/opt/new/new-app", "New-app", "new-app"), "New App");
}

}  // namespace
}  // namespace zuvra

namespace zuvra {
namespace {

TEST(DesktopEntry, TakesTheBestLocalisedName) {
  const std::string text =
      "[Desktop Entry]\nType=Application\nName=Files\nName[de]=Dateien\nName[de_CH]=Dateien CH\n"
      "Name[sr@latin]=Datoteke\nName[pt_BR]=Arquivos\nIcon=org.gnome.Files\nCategories=GNOME;Utility;\n";
  for (const auto& [locale, name] : std::vector<std::pair<std::string, std::string>>{
           {"", "Files"},
           {"C.UTF-8", "Files"},
           {"de_DE.UTF-8", "Dateien"},          // the language when the country has none
           {"de_CH.UTF-8", "Dateien CH"},       // the country's own first
           {"sr_RS.UTF-8@latin", "Datoteke"},   // language with modifier
           {"pt_PT.UTF-8", "Files"},            // another country's name is not the language's
           {"fr_FR.UTF-8", "Files"}}) {
    // Locale strings have the form language_COUNTRY.encoding@modifier. The encoding plays no part
    // in the match: sr_RS.UTF-8@latin finds no name for its country here and falls back to
    // sr@latin.
    const auto e = parse_desktop_entry(text, "files", locale);
    ASSERT_TRUE(e) << locale;
    EXPECT_EQ(e->name, name) << locale;
    EXPECT_EQ(e->icon, "org.gnome.Files");
    // The closing semicolon ends the last item and adds no empty one.
    EXPECT_EQ(e->categories, (std::vector<std::string>{"GNOME", "Utility"}));
  }
}

// The user's folder shadows the system's by file id, a Hidden entry deletes its id, and a folder's subfolders give
// ids with "-" (the Flatpak and Snap export folders are ordinary folders of $XDG_DATA_DIRS).
TEST(DesktopEntry, ReadsTheFoldersWithShadowingAndHiddenEntries) {
  TempDir user, flatpak, system;
  auto entry = [](const TempDir& dir, const std::string& file, const std::string& body) {
    write_text(dir / file, "[Desktop Entry]\nType=Application\n" + body);
  };
  entry(user, "editor.desktop", "Name=My Editor\n");
  // Hidden removes the id mail altogether, so the system's visible Mail must not show through.
  entry(user, "mail.desktop", "Name=Mail\nHidden=true\n");
  entry(flatpak, "org.example.Chat.desktop", "Name=Chat\n");
  entry(system, "editor.desktop", "Name=System Editor\n");
  entry(system, "mail.desktop", "Name=Mail\n");
  entry(system, "org.example.Chat.desktop", "Name=Chat (system)\n");
  // The subfolder becomes part of the id: kde4/okular.desktop gives kde4-okular.
  entry(system, "kde4/okular.desktop", "Name=Okular\n");
  entry(system, "tray.desktop", "Name=Tray\nNoDisplay=true\n");
  write_text(system / "notes.txt", "[Desktop Entry]\nType=Application\nName=Not An Entry\n");
  // A folder that does not exist is skipped and leaves the others' entries intact.
  const auto entries = read_desktop_entries({user.path(), flatpak.path(), system.path(), system / "missing"});
  std::vector<std::string> seen;
  for (const auto& e : entries) seen.push_back(e.id + "=" + e.name + (e.no_display ? " (no display)" : ""));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"editor=My Editor", "kde4-okular=Okular", "org.example.Chat=Chat",
                                            "tray=Tray (no display)"}));
}

}  // namespace
}  // namespace zuvra

namespace zuvra {
namespace {

TEST(DesktopEntry, DataFoldersAddFlatpakAndSnapExportsOnlyToTheDefaults) {
  struct Restore {  // the other tests of this program keep their environment
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    Restore() {
      for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
        const char* v = std::getenv(name);
        // nullopt records a variable that was not set, which differs from one set to an empty
        // string.
        saved.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      }
    }
    ~Restore() {
      // Runs on any return from the test and unsets what was unset before.
      for (const auto& [name, v] : saved) v ? (void)::setenv(name.c_str(), v->c_str(), 1) : (void)::unsetenv(name.c_str());
    }
  } restore;
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
  EXPECT_EQ(xdg_application_dirs(),
            (std::vector<std::filesystem::path>{
                "/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications",
                "/home/u/.local/share/flatpak/exports/share/applications",
                "/var/lib/flatpak/exports/share/applications", "/var/lib/snapd/desktop/applications"}));
  ::setenv("XDG_DATA_HOME", "/data", 1);
  ::setenv("XDG_DATA_DIRS", "/a::/b", 1);  // the session's list is taken as it is
  // The empty item between the two colons is dropped, and no Flatpak or Snap folders are added.
  // XDG_DATA_HOME comes first.
  EXPECT_EQ(xdg_data_dirs(), (std::vector<std::filesystem::path>{"/data", "/a", "/b"}));
}

}  // namespace
}  // namespace zuvra
