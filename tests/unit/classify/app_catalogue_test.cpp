/*
 * Tests how desktop entries are skipped, ranked by last use and searched, and how the
 * installed-application list and icons are served. The first tests hand made-up entries straight
 * to the catalogue functions, so they need no files. The InstalledApps fixture instead writes
 * desktop files into a temporary directory and points the XDG variables at it. The list and the
 * icons are cached beyond a single call, so the fixture clears both before and after each of its
 * tests. The last test reads usage times back from a database it fills itself.
 */
#include "classify/app_catalogue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/app_icons.h"
#include "storage/storage.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using testing::write_text;

// Builds an entry from as little as a name, which then serves as the id too. The id has to be set
// before the name is moved away, and the file path after the id, because each reads the one
// before.
DesktopEntry app(std::string name, std::string id = {}, std::vector<std::string> programs = {}) {
  DesktopEntry e;
  e.id = id.empty() ? name : std::move(id);
  e.name = std::move(name);
  e.programs = std::move(programs);
  e.file = "/usr/share/applications/" + e.id + ".desktop";
  return e;
}

std::vector<std::string> names(const std::vector<ScannedApp>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.name);
  return out;
}

TEST(AppCatalogue, SkipsHelpersGamesAndTheSystemsOwnApplications) {
  // The entry comes in by value and is returned after the change, so a row can set categories or
  // an icon, which app() has no parameter for, within one expression.
  auto with = [](DesktopEntry e, auto change) {
    change(e);
    return e;
  };
  struct Case {
    DesktopEntry entry;
    bool skipped;
  };
  for (const Case& c : std::vector<Case>{
           {app("Chrome HELPER"), true},               // a skip word in any case
           {app("Writer (copy)"), true},
           {app("Battle.net"), true},
           {app("Mail"), true},                        // the whole name is a system application's
           {app("Mailspring"), false},                 // merely containing one is not
           {app("Files"), true},                       // the Linux counterparts
           {app("System Monitor"), true},
           {app("GNOME Software"), true},
           {app("Disks"), true},
           {app("ZUVRA"), true},
           {with(app("SuperTux"), [](DesktopEntry& e) { e.categories = {"Game", "ArcadeGame"}; }), true},
           {with(app("Arcade Notes"), [](DesktopEntry& e) { e.categories = {"Office", "ArcadeGame"}; }), false},
           {app("Hollow", "hollow", {"/home/u/.local/share/Steam/steamapps/common/hollow/run"}), true},
           {app("Runner", "runner", {"/opt/runner/start.SH"}), true},
           {with(app("Link"), [](DesktopEntry& e) { e.icon = "Shortcut-link"; }), true},
           {app("Krita", "org.kde.krita", {"krita"}), false},
           {app("Terminal"), false}}) {
    EXPECT_EQ(catalogue_skips(c.entry), c.skipped) << c.entry.name;
  }
}

// An application's rank is its latest time in either source. Here that gives Chat 600, Krita 500,
// Writer 400, Editor 300 and Twin 50. An entry without a time, such as Never Used, is left out.
TEST(AppCatalogue, ListsTheMostRecentlyUsedFromBothSources) {
  const std::vector<DesktopEntry> entries = {
      app("Krita", "org.kde.krita", {"/usr/bin/krita"}),      // by the recently-used file's program
      app("Writer", "org.example.Writer"),                    // by its registered name, the id's last part
      app("Editor", "editor"),                                // seen in front only (name, any case)
      app("Chat", "chat"),                                    // both: the later time counts
      app("Never Used", "never"),
      app("Files", "files"),                                  // excluded however recent
      app("Twin", "twin-a"),  app("Twin", "twin-b"),          // equal neighbours: one kept
  };
  // Files has the highest time of the listed entries, 900, so it would lead the result if the skip
  // rules were not applied.
  const std::vector<RecentUse> recent = {{"Krita", "krita", 500},  {"writer", "", 400},   {"chat", "", 100},
                                         {"files", "nautilus", 900}, {"twin-a", "", 50}, {"twin-b", "", 50}};
  // Nobody has the highest time of all but no desktop entry. Usage alone does not put a name in
  // the list.
  const std::vector<AppSeen> seen = {{"EDITOR", 300}, {"Chat", 600}, {"Nobody", 999}};
  const auto top = top_apps(entries, recent, seen);
  EXPECT_EQ(names(top), (std::vector<std::string>{"Chat", "Krita", "Writer", "Editor", "Twin"}));
  // The entries made by app() carry no icon, and the key is then written as null instead of being
  // omitted.
  EXPECT_EQ(top[0].to_json().dump(), R"({"name":"Chat","icon":null})");
}

TEST(AppCatalogue, KeepsTheTenNewestWithTiesInListingOrder) {
  std::vector<DesktopEntry> entries;
  std::vector<AppSeen> seen;
  for (int i = 0; i < 12; ++i) {
    entries.push_back(app("App " + std::to_string(i)));
    // Apps 4 to 11 get the distinct times 204 to 211 and fill eight of the ten places. Apps 0 to 3
    // all share 100, so the last two places go to the first two of them in entry order. A sort
    // that is not stable could pick others.
    seen.push_back({"App " + std::to_string(i), i < 4 ? 100 : 200 + i});
  }
  EXPECT_EQ(names(top_apps(entries, {}, seen)),
            (std::vector<std::string>{"App 11", "App 10", "App 9", "App 8", "App 7", "App 6", "App 5", "App 4",
                                      "App 0", "App 1"}));
}

// Equal names are merged only after sorting by time. With times 300, 200 and 100, Other stands
// between the two Code entries and both stay. With 300, 250 and 200 they are adjacent and one
// goes.
TEST(AppCatalogue, DropsOnlyNeighboursWithTheSameName) {
  const std::vector<DesktopEntry> entries = {app("Code", "code-a"), app("Code", "code-b"), app("Other", "other")};
  EXPECT_EQ(names(top_apps(entries, {{"code-a", "", 300}, {"other", "", 200}, {"code-b", "", 100}}, {})),
            (std::vector<std::string>{"Code", "Other", "Code"}));
  EXPECT_EQ(names(top_apps(entries, {{"code-a", "", 300}, {"code-b", "", 250}, {"other", "", 200}}, {})),
            (std::vector<std::string>{"Code", "Other"}));
}

TEST(AppCatalogue, SearchesNamesLiterallyBeginningsFirst) {
  std::vector<DesktopEntry> entries;
  // Mixed case, a repeated name and a literal star are all in the input, so ordering, merging and
  // literal matching are tested on one list.
  for (const char* n : {"Notepad", "Anote", "Obsidian", "notes", "NoteBook", "Joplin Notes", "Keynote", "note*",
                        "Notepad", "Dia"}) {
    entries.push_back(app(n));
  }
  struct Case {
    std::string query;
    std::vector<std::string> found;
  };
  // The query is trimmed and lower-cased first, so " NO " searches for "no". Four distinct names
  // begin with it, which leaves one of the five places for a name that merely contains it. Anote
  // takes it, ahead of Joplin Notes and Keynote. A blank query finds nothing instead of matching
  // every name.
  for (const Case& c : std::vector<Case>{
           {"  ", {}},
           // beginnings first, then the rest, each in lower-case order; byte-equal neighbours once; at most five
           {" NO ", {"note*", "NoteBook", "Notepad", "notes", "Anote"}},
           {"note*", {"note*"}},  // "*" and "?" are characters, never wildcards
           {"n?te", {}},
           {"bsid", {"Obsidian"}}}) {
    EXPECT_EQ(search_app_names(entries, c.query), c.found) << c.query;
  }
}

// Gives each test its own tree of desktop files under a home, a flatpak and a usr directory, so
// the result does not depend on what the machine has installed.
class InstalledApps : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", root_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ((root_ / "flatpak").string() + ":" + (root_ / "usr").string()).c_str(), 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    // Has the same file name as the entry under usr below. The home directory takes precedence, so
    // the tests expect My Editor and no Editor.
    entry("home/applications/editor.desktop", "Name=My Editor\nIcon=" + (root_ / "editor.svg").string() + "\n");
    entry("usr/applications/editor.desktop", "Name=Editor\n");
    // The German locale set above selects the Name[de] value, so this entry is listed as Dateien
    // and not as Files.
    entry("usr/applications/files.desktop", "Name=Files\nName[de]=Dateien\n");
    entry("usr/applications/tray.desktop", "Name=Tray Helper\nNoDisplay=true\n");
    entry("flatpak/applications/org.example.Chat.desktop", "Name=Chat\n");
    // A real image is needed here because the icon test expects it back as PNG data.
    write_text(root_ / "editor.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>\n");
    forget_installed_apps();
    clear_icon_cache();
  }
  // The locale is removed so that tests running later in this process do not get German names.
  void TearDown() override {
    ::unsetenv("LC_ALL");
    forget_installed_apps();
    clear_icon_cache();
  }
  // Writes one desktop file below the root. The group header and the type are added here, so a
  // body holds only the keys that matter to the test.
  void entry(const std::string& file, const std::string& body) {
    write_text(root_ / file, "[Desktop Entry]\nType=Application\n" + body);
  }
  TempDir root_;
};

TEST_F(InstalledApps, NamesTheVisibleApplicationsOnceAndKeepsTheFirstList) {
  EXPECT_EQ(scan_installed_apps(), (std::vector<std::string>{"Chat", "Dateien", "My Editor"}));
  // The new file stays unseen until forget_installed_apps() is called, since the second scan
  // returns the cached list. After that the count rises from three to four.
  entry("usr/applications/later.desktop", "Name=Later\n");
  EXPECT_EQ(scan_installed_apps(), (std::vector<std::string>{"Chat", "Dateien", "My Editor"}));
  forget_installed_apps();
  EXPECT_EQ(scan_installed_apps().size(), 4u);
}

TEST_F(InstalledApps, CommandsAnswerThroughTheDispatcher) {
  testing::RecordingShell shell;
  App a{shell};
  Dispatcher d;
  register_catalogue_commands(d);
  // Records a failure for a missing or failed answer but returns null when there is none, so the
  // caller never dereferences an empty optional.
  auto call = [&](const std::string& cmd, const json& args) {
    auto answer = d.dispatch(a, cmd, args);
    EXPECT_TRUE(answer && answer->ok) << cmd;
    return answer ? answer->value : ordered_json();
  };
  EXPECT_EQ(call("search_installed_apps", {{"query", "dat"}}), ordered_json({"Dateien"}));
  EXPECT_EQ(call("scan_installed_apps", json::object()).size(), 3u);
  // The key is the displayed name in another case, which must still find My Editor.
  const ordered_json icon = call("get_app_icon", {{"osKey", "my editor"}});
  ASSERT_TRUE(icon.is_string()) << icon;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(icon.get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  for (const char* key : {"My*", "", "Missing", "Dateien"}) {  // no pattern; an entry without an icon
    EXPECT_EQ(call("get_app_icon", {{"osKey", key}}), nullptr) << key;
  }
  EXPECT_EQ(call("scan_top_apps", json::object()), ordered_json::array());  // nothing used yet, no database
}

TEST(AppsSeen, GivesEachApplicationItsLatestTime) {
  TempDir dir;
  auto opened = Storage::open(dir / "zuvra.db");
  ASSERT_TRUE(opened);
  Storage& s = opened.value();
  // Editor has two rows a day apart, of which only the later may count. The Chat time carries an
  // offset, which has to be converted to UTC.
  for (const auto& [name, when] : std::vector<std::pair<std::string, std::string>>{
           {"Editor", "2026-12-01T09:00:00+00:00"}, {"Editor", "2026-12-02T09:00:00+00:00"},
           {"Chat", "2026-12-01T10:00:00+01:00"}}) {
    ASSERT_TRUE(s.run("INSERT INTO app_events (app_name, timestamp) VALUES (?1, ?2)", name, when));
  }
  auto seen = apps_seen(s);
  // The order of the result is not part of what is tested, so it is sorted by name before being
  // indexed.
  std::sort(seen.begin(), seen.end(), [](const AppSeen& a, const AppSeen& b) { return a.name < b.name; });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "Chat");
  // 1796083200 is midnight UTC on 2026-12-01, and 10:00 at one hour ahead of UTC is 09:00 UTC.
  EXPECT_EQ(seen[0].unix_secs, 1796083200 + 9 * 3600);  // 10:00 at +01:00
  EXPECT_EQ(seen[1].name, "Editor");
  EXPECT_EQ(seen[1].unix_secs, 1796083200 + 86400 + 9 * 3600);
}

}  // namespace
}  // namespace zuvra
