/*
 * Checks how the window in front becomes a ForegroundInfo, and how app names, paths and addresses
 * are classified. foreground_info_full asks its source first and turns to System Events through
 * osascript when there is no window; display_title supplies the shortened title for browsers. The
 * remaining tests are tables for the name, host and game checks, which need no fake environment.
 * Many rows sit next to a near miss, so loosening a match breaks a row here.
 */
#include "detect/foreground.h"

#include <gtest/gtest.h>

#include <string>

#include "detect/applescript.h"
#include "fake_osascript_env.h"
#include "fakes/platform/fake_platform.h"

namespace zuvra {
namespace {

using testing::FakeForeground;
using testing::FakeOsascript;

struct TitleCase {
  std::string window_title, app, shown;
};

TEST(DisplayTitle, CutsTheBrowserNameOffTheWindowTitle) {
  const TitleCase cases[] = {
      // only the last " - " is tried, and what follows it names a browser
      {"Inbox - Mail - Google Chrome", "Google Chrome", "Inbox - Mail"},
      {"Reader \u2014 Mozilla Firefox", "Firefox", "Reader"},
      {"Docs | Brave", "Brave Browser", "Docs"},
      // " - " comes first, but "B | Safari" is no browser's name; " | " then cuts
      {"A - B | Safari", "Safari", "A - B"},
      {"Notes - Research Notes", "Google Chrome", "Notes - Research Notes"},
      // the suffix is no browser and the title does not end with the app's name: unchanged
      {"Notes - Page", "Google Chrome", "Notes - Page"},
      // ending " Vivaldi" removed, then the trailing space and middle dot
      {"Page Title \u00b7 Vivaldi", "Vivaldi", "Page Title"},
      {"Page \u2014\u00b7- Google Chrome", "Google Chrome", "Page"},
      // nothing before the separator, or nothing left: the app's name
      {" - Google Chrome", "Google Chrome", "Google Chrome"},
      {"- Google Chrome", "Google Chrome", "Google Chrome"},
      {" Google Chrome", "Google Chrome", "Google Chrome"},
      // the ending test is byte-exact and needs the space
      {"Page google chrome", "Google Chrome", "Page google chrome"},
      {"Google Chrome", "Google Chrome", "Google Chrome"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_title(c.window_title, c.app), c.shown) << c.window_title;
}

// Mind the field order when adding rows: the window lists its title before its app, the expected
// record its app before its title.
struct ForegroundCase {
  const char* what;
  ActiveWindow window;
  ForegroundInfo expected;
};

// The record's fourth field keeps the raw window title even where the shown title is just the
// app's name, and is empty when the window has none. A window whose owner has no name uses its
// title as the app. In the last row the byte FF, never valid in UTF-8, becomes EF BF BD, the
// replacement character.
TEST(ForegroundInfoFull, BuildsTheRecordFromTheActiveWindow) {
  const ForegroundCase cases[] = {
      {"browser",
       {"Inbox - Mail - Google Chrome", "Google Chrome", "/opt/google/chrome/chrome", 42},
       {"Google Chrome", "Inbox - Mail", "/opt/google/chrome/chrome", "Inbox - Mail - Google Chrome", 42}},
      {"non-browser shows its name, never its window title",
       {"notes.txt", "Text Editor", "/usr/bin/gnome-text-editor", 7},
       {"Text Editor", "Text Editor", "/usr/bin/gnome-text-editor", "notes.txt", 7}},
      {"owner without a name",
       {"Untitled", "", "", 9},
       {"Untitled", "Untitled", "", "Untitled", 9}},
      {"browser without a window title",
       {"", "Safari", "/x/safari", 3},
       {"Safari", "Safari", "/x/safari", std::nullopt, 3}},
      {"path with invalid UTF-8",
       {"t", "App", "/opt/\xff/app", 5},
       {"App", "App", "/opt/\xEF\xBF\xBD/app", "t", 5}},
  };
  FakeOsascript osascript;
  for (const auto& c : cases) {
    FakeForeground source;
    source.window = c.window;
    EXPECT_EQ(foreground_info_full(source), c.expected) << c.what;
  }
  // The fallback has to wait for its answer, so a wrong call would already be in the log; no
  // settle() is needed here.
  EXPECT_TRUE(osascript.scripts().empty());
}

// The padded answer "  Finder\n" is trimmed and fills both app and title. The other fields keep
// their defaults, since System Events is asked for nothing but a name.
TEST(ForegroundInfoFull, WithoutAWindowAsksSystemEvents) {
  FakeOsascript osascript;
  osascript.set_state({{"frontmost", "  Finder\n"}});
  FakeForeground none;
  EXPECT_EQ(foreground_info_full(none), (ForegroundInfo{.app = "Finder", .title = "Finder"}));
  EXPECT_EQ(osascript.scripts(),
            std::vector<std::string>{"tell app \"System Events\" to get name of first process whose frontmost is true"});
}

// Each way of failing must give the same empty record and not a record with a blank name. No
// "frontmost" is set at the start, which is what makes the first call fail.
TEST(ForegroundInfoFull, AFailedFallbackIsTheEmptyRecord) {
  FakeOsascript osascript;
  FakeForeground none;
  // System Events refuses (non-zero exit)
  EXPECT_EQ(foreground_info_full(none), ForegroundInfo{});
  // nothing but white space
  osascript.set_state({{"frontmost", " \t "}});
  EXPECT_EQ(foreground_info_full(none), ForegroundInfo{});
  // no osascript at all (as on Linux)
  osascript.uninstall();
  EXPECT_EQ(foreground_info_full(none), ForegroundInfo{});
  // Repeated to show that the result stays the same once osascript has been found missing.
  EXPECT_EQ(foreground_info_full(none), ForegroundInfo{});
  // One refusal, one blank answer and two calls without osascript: the window source is asked anew
  // each time, even after earlier failures.
  EXPECT_EQ(none.calls, 4);
}

// The two answers differ for the Firefox and Zen families, which are browsers but cannot be
// parked. Treating them as ordinary applications would get the whole browser asked to quit instead
// of one tab being reported.
TEST(BrowserNames, RecogniseBrowsersAndThoseThatCanPark) {
  struct Case {
    const char* name;
    bool browser, can_park;
  };
  const Case cases[] = {
      {"Google Chrome", true, true},  {"Safari", true, true},       {"Arc", true, true},
      {"Microsoft Edge", true, true}, {"Chromium", true, true},     {"Brave Browser", true, true},
      {"Firefox", true, false}, {"Firefox ESR", true, false}, {"Zen Browser", true, false},
      {"Firefox Developer Edition", true, false}, {"Firefox Nightly", true, false}, {"Zen", true, false},
      // whole names in any case, with the browser's own channels
      {"google chrome canary", true, true}, {"Chrome Beta", true, true}, {"SAFARI", true, true},
      {"Brave Browser Nightly", true, true}, {"Microsoft Edge Dev", true, true}, {"Opera GX", true, true},
      {" Vivaldi ", true, true},
      // names that merely contain a browser's name, or a channel another browser has
      {"Archive Manager", false, false}, {"Research Notes", false, false}, {"Operations Dashboard", false, false},
      {"Frozen Bubble", false, false}, {"Knowledge Base", false, false}, {"Citizen", false, false},
      {"Safari Canary", false, false}, {"Arc Beta", false, false}, {"Chrome Remote Desktop", false, false},
      {"Terminal", false, false},     {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_browser_app(c.name), c.browser) << c.name;
    EXPECT_EQ(browser_can_park(c.name), c.can_park) << c.name;
  }
}

TEST(ExtractDomain, KeepsTheHostAsWrittenAndRejectsBadOnes) {
  const std::string label63(63, 'a');
  // Three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253, the longest host accepted.
  // The table adds one "c" to get the first length that is refused.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253 bytes
  ASSERT_EQ(host253.size(), 253u);
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  // The literals with \xbc are split because a hex escape takes every hex digit that follows, and
  // the "c" of "cher" would become part of it.
  const Case cases[] = {
      {"https://www.GitHub.com:8443/a/b?q=1#x", "GitHub.com"},
      {"http://example.org", "example.org"},
      {"https://user:pw@mail.example.com/inbox", "mail.example.com"},
      {"https://a@b@host.example/", "host.example"},
      {"http://[::1]:8080/x", "[::1]"},
      {"http://[fe80::1", "[fe80::1]"},
      {"https://WWW.example.com/", "WWW.example.com"},
      {"https://www.www.example.com/", "www.example.com"},
      {"https://www./", std::nullopt},
      {"https://b\xc3\xbc" "cher.de/", "b\xc3\xbc" "cher.de"},
      {"https://under_score.example/", "under_score.example"},
      {"https://x.example/redirect?u=https://other.example/", "x.example"},
      {"https://" + host253 + "/", host253},
      {"https://" + host253 + "c/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://files.example/", std::nullopt},
      {"httpx://odd.example/", "odd.example"},  // only the first four bytes of the scheme are tested
      {"HTTPS://upper.example/", std::nullopt},
      {"https://", std::nullopt},
      {"https://a..b/", std::nullopt},
      {"https://.a.b/", std::nullopt},
      {"https://a.b./", std::nullopt},
      {"https://a b.example/", std::nullopt},
      {"https://a<b.example/", std::nullopt},
      {"example.com", std::nullopt},
      {"htt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_domain(c.url), c.host) << c.url;
}

// A match in either the path or the name is enough: "tool" counts through its Battle.net path,
// "League Client" through its name with an empty path. Matching by substring also catches
// "Patriot", and that row pins this down as present behaviour.
TEST(IsDistractionApp, JudgesThePathFirstThenTheName) {
  struct Case {
    const char* name;
    const char* path;
    bool game;
  };
  const Case cases[] = {
      {"Some Game", "/home/u/.local/share/Steam/steamapps/common/Game/game", true},
      {"tool", "/opt/Battle.net/launcher", true},
      {"Patriot", "/usr/bin/patriot", true},  // "riot" is a substring
      {"Minecraft Launcher", "/opt/minecraft-launcher/minecraft-launcher", true},
      {"League Client", "", true},
      {"Xcode", "/Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild", false},
      {"Terminal", "/usr/bin/gnome-terminal", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_distraction_app(c.name, c.path), c.game) << c.name;
}

}  // namespace
}  // namespace zuvra
