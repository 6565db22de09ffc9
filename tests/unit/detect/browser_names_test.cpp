// Browsers recognised by what they are on a Linux desktop: desktop entries as the browsers' packages ship them
// (localised names included), read in several locales, with the windows those browsers make; and applications
// whose names merely contain a browser's name.
#include "detect/browser_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "detect/foreground.h"
#include "fakes/platform/fake_platform.h"
#include "platform/linux/desktop_entries.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

namespace fs = std::filesystem;

// One row gives both halves of a case: the entry written to disk and the window its program makes.
// The entry's id is the file name without its last extension, so each row needs a file name of its
// own; a second row with the same name would overwrite the first.
struct Shipped {
  std::string file;       // the entry's file name
  std::string text;       // as the package installs it
  std::string exe;        // the window's process executable
  std::string instance;   // WM_CLASS
  std::string wm_class;
  std::string browser;    // the browser it is (script name), or empty for none
};

// Each locale reads all fourteen entries again, which makes 98 windows. de_DE picks up keys such
// as Name[de], pt_BR the full Name[pt_BR], and an entry with no key for the locale falls back to
// its plain Name: the Flatpak's Chromium has no Japanese name, so under ja_JP it is shown as
// "Chromium".
const std::vector<std::string> kLocales = {"", "C.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8",
                                           "ja_JP.UTF-8", "pt_BR.UTF-8"};

// Built on the first call and kept for the rest of the run, so the loops that write, count and
// check walk the same rows. The test compares the number of rows with the number of entries read,
// so a row added here must be one that read_desktop_entries returns.
const std::vector<Shipped>& shipped() {
  static const std::vector<Shipped> entries = {
      {"chromium.desktop",
       "[Desktop Entry]\nVersion=1.0\nName=Chromium Web Browser\nName[de]=Chromium-Webbrowser\n"
       "Name[fr]=Navigateur Web Chromium\nName[es]=Navegador web Chromium\nName[ja]=Chromium ウェブ・ブラウザ\n"
       "Name[pt_BR]=Navegador de Internet Chromium\nGenericName=Web Browser\nExec=/usr/bin/chromium %U\n"
       "Terminal=false\nX-MultipleArgs=false\nType=Application\nIcon=chromium\n"
       "Categories=Network;WebBrowser;\nMimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\n"
       "StartupWMClass=chromium\nStartupNotify=true\n\n[Desktop Action new-window]\nName=Open a New Window\n"
       "Name[de]=Ein neues Fenster öffnen\nExec=/usr/bin/chromium\n",
       "/usr/lib/chromium/chromium", "chromium", "Chromium", "Chromium"},
      {"google-chrome.desktop",
       "[Desktop Entry]\nVersion=1.0\nName=Google Chrome\nGenericName=Web Browser\nGenericName[de]=Webbrowser\n"
       "Comment=Access the Internet\nComment[fr]=Explorer le Web\nExec=/usr/bin/google-chrome-stable %U\n"
       "StartupNotify=true\nTerminal=false\nIcon=google-chrome\nType=Application\n"
       "Categories=Network;WebBrowser;\nMimeType=text/html;\nActions=new-window;new-private-window;\n",
       "/opt/google/chrome/chrome", "google-chrome", "Google-chrome", "Google Chrome"},
      {"brave-browser.desktop",
       "[Desktop Entry]\nVersion=1.0\nName=Brave Web Browser\nName[de]=Brave-Webbrowser\n"
       "Name[fr]=Navigateur Web Brave\nName[es]=Navegador web Brave\nName[ja]=Brave ウェブ・ブラウザ\n"
       "Name[pt_BR]=Navegador Web Brave\nGenericName=Web Browser\nExec=/usr/bin/brave-browser-stable %U\n"
       "StartupNotify=true\nTerminal=false\nIcon=brave-browser\nType=Application\n"
       "Categories=Network;WebBrowser;\n",
       "/opt/brave.com/brave/brave", "brave-browser", "Brave-browser", "Brave Browser"},
      {"microsoft-edge.desktop",
       "[Desktop Entry]\nVersion=1.0\nName=Microsoft Edge\nGenericName=Web Browser\nGenericName[fr]=Navigateur Web\n"
       "Exec=/usr/bin/microsoft-edge-stable %U\nStartupNotify=true\nTerminal=false\nIcon=microsoft-edge\n"
       "Type=Application\nCategories=Network;WebBrowser;\n",
       "/opt/microsoft/msedge/msedge", "microsoft-edge", "Microsoft-edge", "Microsoft Edge"},
      {"vivaldi-stable.desktop",
       "[Desktop Entry]\nVersion=1.0\nName=Vivaldi\nGenericName=Web Browser\nGenericName[de]=Webbrowser\n"
       "Exec=/usr/bin/vivaldi-stable %U\nStartupNotify=true\nTerminal=false\nIcon=vivaldi\nType=Application\n"
       "Categories=Network;WebBrowser;\nStartupWMClass=Vivaldi-stable\n",
       "/opt/vivaldi/vivaldi-bin", "vivaldi-stable", "Vivaldi-stable", "Vivaldi"},
      // Ubuntu's Firefox, a snap: its entry's id is "firefox_firefox".
      {"firefox_firefox.desktop",
       "[Desktop Entry]\nVersion=1.0\nName=Firefox Web Browser\nName[de]=Firefox-Webbrowser\n"
       "Name[fr]=Navigateur Web Firefox\nName[es]=Navegador web Firefox\nName[ja]=Firefox ウェブ・ブラウザ\n"
       "Name[pt_BR]=Navegador Web Firefox\nComment=Browse the World Wide Web\nGenericName=Web Browser\n"
       "Exec=firefox %u\nTerminal=false\nX-MultipleArgs=false\nType=Application\n"
       "Icon=/snap/firefox/4173/default256.png\nStartupNotify=true\nCategories=GNOME;GTK;Network;WebBrowser;\n",
       "/snap/firefox/4173/usr/lib/firefox/firefox", "Navigator", "firefox", "Firefox"},
      {"firefox-esr.desktop",
       "[Desktop Entry]\nName=Firefox ESR\nName[de]=Firefox ESR\nName[ja]=Firefox ESR\nComment=Browse the World Wide Web\n"
       "GenericName=Web Browser\nGenericName[fr]=Navigateur Web\nX-GNOME-FullName=Firefox ESR Web Browser\n"
       "Exec=/usr/lib/firefox-esr/firefox-esr %u\nTerminal=false\nX-MultipleArgs=false\nType=Application\n"
       "Icon=firefox-esr\nCategories=Network;WebBrowser;\nStartupWMClass=Firefox-esr\nStartupNotify=true\n",
       "/usr/lib/firefox-esr/firefox-esr", "Navigator", "firefox-esr", "Firefox"},
      // A Flatpak: the reverse-domain id, and a window of a program inside the sandbox.
      {"org.chromium.Chromium.desktop",
       "[Desktop Entry]\nVersion=1.0\nName=Chromium\nName[de]=Chromium-Webbrowser\n"
       "Name[fr]=Navigateur Web Chromium\nGenericName=Web Browser\n"
       "Exec=/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=chromium org.chromium.Chromium %U\n"
       "Terminal=false\nType=Application\nIcon=org.chromium.Chromium\nCategories=Network;WebBrowser;\n"
       "X-Flatpak=org.chromium.Chromium\n",
       "/app/chromium/chromium-wrapper-bin", "org.chromium.Chromium", "org.chromium.Chromium", "Chromium"},
      // Not browsers, though their names hold a browser's.
      {"chromium-bsu.desktop",
       "[Desktop Entry]\nName=Chromium B.S.U.\nName[fr]=Chromium B.S.U.\nComment=Fast paced, arcade-style, "
       "scrolling space shooter\nExec=chromium-bsu\nIcon=chromium-bsu\nTerminal=false\nType=Application\n"
       "Categories=Game;ArcadeGame;\n",
       "/usr/games/chromium-bsu", "chromium-bsu", "Chromium-bsu", ""},
      {"zenmap.desktop",
       "[Desktop Entry]\nName=Zenmap\nGenericName=Zenmap\nComment=A cross-platform GUI for the Nmap Security Scanner.\n"
       "Exec=zenmap %F\nTerminal=false\nIcon=zenmap\nType=Application\nCategories=Network;\n",
       "/usr/bin/python3.11", "zenmap", "Zenmap", ""},
      {"org.research.Notes.desktop",
       "[Desktop Entry]\nName=Research Notes\nName[de]=Forschungsnotizen\nExec=research-notes\nType=Application\n"
       "Categories=Office;\n",
       "/usr/bin/research-notes", "research-notes", "Research-notes", ""},
      {"firefox-profile-backup.desktop",
       "[Desktop Entry]\nName=Firefox Profile Backup\nName[fr]=Sauvegarde du profil Firefox\n"
       "Exec=ff-profile-backup\nType=Application\nCategories=Utility;\n",
       "/usr/bin/ff-profile-backup", "ff-profile-backup", "Ff-profile-backup", ""},
      {"brave-new-world.desktop",
       "[Desktop Entry]\nName=Brave New World Reader\nExec=bnw-reader\nType=Application\nCategories=Office;\n",
       "/usr/bin/bnw-reader", "bnw-reader", "Bnw-reader", ""},
      {"edge-detect.desktop",
       "[Desktop Entry]\nName=Microsoft Edge Detector\nExec=/opt/edge-detect/edge-detect\nType=Application\n"
       "Categories=Graphics;\n",
       "/opt/edge-detect/edge-detect", "edge-detect", "Edge-detect", ""},
  };
  return entries;
}

// Each row goes the whole way: its entry is written to disk, read back in a locale, turned into a
// window, then passed through foreground_info_full and find_browser. The displayed name follows
// the locale while the program and window class stay fixed, so a row must give the same browser,
// or none, all seven times.
TEST(BrowserRecognition, ByWhatTheApplicationIsInEveryLocaleAndNeverByAName) {
  TempDir dir;
  const fs::path apps = dir / "applications";
  fs::create_directories(apps);
  // An ASSERT, because a failed write would otherwise surface only later, as a wrong number of
  // entries.
  for (const Shipped& s : shipped()) ASSERT_TRUE(write_file_atomic(apps / s.file, s.text));

  for (const std::string& locale : kLocales) {
    const std::vector<DesktopEntry> entries = read_desktop_entries({apps}, locale);
    // Catches an entry that was dropped or returned twice before the rows are checked one by one;
    // the search by id below would not notice a surplus entry.
    ASSERT_EQ(entries.size(), shipped().size());
    for (const Shipped& s : shipped()) {
      // Called without an argument, replace_extension removes only what follows the last dot, so
      // "org.chromium.Chromium.desktop" becomes "org.chromium.Chromium" and the reverse-domain id
      // stays whole.
      const std::string id = fs::path(s.file).replace_extension().string();
      // Searched by id, so the test does not depend on the order in which the directory is read.
      const auto entry = std::find_if(entries.begin(), entries.end(), [&](const DesktopEntry& e) { return e.id == id; });
      // Has to stay ahead of the trace below, which already reads entry->name and would
      // dereference the end iterator.
      ASSERT_NE(entry, entries.end()) << id;
      SCOPED_TRACE(id + " in \"" + locale + "\" as \"" + entry->name + "\"");
      // The window as the desktop shows it: named after its entry, in the user's language.
      FakeForeground source;
      // Filled by position: after the process id come the entry's id and its StartupWMClass, then
      // the window's class and its instance. The last two stand the other way round in Shipped.
      // For Chromium in French the title is "Start page - Navigateur Web Chromium" and the
      // application name is "Navigateur Web Chromium".
      source.window = ActiveWindow{"Start page - " + entry->name, entry->name, s.exe, 4242, entry->id,
                                   entry->startup_wm_class, s.wm_class, s.instance};
      const ForegroundInfo info = foreground_info_full(source);
      EXPECT_EQ(info.app, entry->name) << "the name the user sees is kept";
      // find_browser is handed nothing but the displayed name, so "Navigateur Web Chromium" must
      // lead to Chromium, while "Chromium B.S.U." must lead to no browser at all.
      const auto browser = find_browser(info.app);
      if (s.browser.empty()) {
        EXPECT_FALSE(browser);
        EXPECT_FALSE(is_browser_app(info.app));
        // For an application that is no browser the window's own title is not passed on: "Start
        // page - Zenmap" is reported as plain "Zenmap".
        EXPECT_EQ(info.title, info.app);
      } else {
        // An ASSERT, since the next line dereferences the result.
        ASSERT_TRUE(browser);
        // The script name is the same in every locale and may differ from the name shown: "Firefox
        // ESR" is expected as "Firefox", "Brave Web Browser" as "Brave Browser".
        EXPECT_EQ(browser->script_name, s.browser);
        EXPECT_TRUE(is_browser_app(info.app));
        // The browser's name has to be cut off in the language it was shown in: "Start page -
        // Brave-Webbrowser" and "Start page - Navigateur Web Brave" both leave "Start page".
        EXPECT_EQ(info.title, "Start page");
      }
    }
  }
}

// The two desktop entry fields after the process id are empty in these windows, so recognition has
// only the application name, the program path and the window class to go by.
TEST(BrowserRecognition, AWindowWithoutADesktopEntryIsKnownByItsClassOrItsProgram) {
  // "Mein Browser" and "Kiosk" say nothing about the browser and have no class, so only the
  // program's file name can identify them. "Chromiumoid" begins with a browser's name and
  // "Webbrowser-Werkzeug" with the generic word, and neither may count as a browser.
  const struct {
    ActiveWindow window;
    std::string browser;
  } cases[] = {
      {{"Tab", "Brave-browser", "/opt/brave.com/brave/brave", 7, "", "", "Brave-browser", "brave-browser"}, "Brave Browser"},
      {{"Tab", "Mein Browser", "/usr/lib/firefox-esr/firefox-esr", 7, "", "", "", ""}, "Firefox"},
      {{"Tab", "Kiosk", "/opt/microsoft/msedge/msedge", 7, "", "", "", ""}, "Microsoft Edge"},
      {{"Tab", "Chromiumoid", "/usr/bin/chromiumoid", 7, "", "", "Chromiumoid", "chromiumoid"}, ""},
      {{"Tab", "Webbrowser-Werkzeug", "/usr/bin/werkzeug", 7, "", "", "werkzeug", "werkzeug"}, ""},
  };
  for (const auto& c : cases) {
    // The title is "Tab" in all the cases, so the application name is what tells them apart in a
    // failure message.
    SCOPED_TRACE(c.window.app_name);
    FakeForeground source;
    source.window = c.window;
    const ForegroundInfo info = foreground_info_full(source);
    const auto browser = find_browser(info.app);
    // No browser is turned into an empty string, which lets one comparison serve both kinds of
    // case and avoids dereferencing an empty result.
    EXPECT_EQ(browser ? std::string(browser->script_name) : std::string(), c.browser);
  }
}

// The argument is a bare program name without a path, and the whole name has to match: "chromium"
// is a browser, "chromium-bsu" is not. Program names need not resemble the browser's name, as
// "msedge" and "vivaldi-bin" show, and both Firefox programs give the same browser.
TEST(BrowserRecognition, TheExtensionsHostParentIsKnownByItsProgram) {
  const struct {
    std::string program;
    std::string browser;
  } cases[] = {{"chromium", "Chromium"},     {"chrome", "Google Chrome"},  {"brave", "Brave Browser"},
               {"msedge", "Microsoft Edge"}, {"vivaldi-bin", "Vivaldi"},   {"firefox-esr", "Firefox"},
               {"firefox", "Firefox"},       {"chromium-bsu", ""},         {"python3", ""}};
  for (const auto& c : cases) {
    const auto browser = browser_of_program(c.program);
    EXPECT_EQ(browser ? std::string(browser->script_name) : std::string(), c.browser) << c.program;
  }
}

}  // namespace
}  // namespace zuvra::testing
