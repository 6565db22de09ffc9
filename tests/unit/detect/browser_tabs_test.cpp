/*
 * Checks how the address, title and private state of a browser's tab are read, with a fake
 * osascript answering the scripts and a fake accessibility tree standing in for Firefox and Zen.
 * The fixture's tests set the fake's state, call the reader, then compare the result with the
 * scripts that were run, the log, or the remembered refusal of automation. That refusal is shared
 * by the whole process, so it is cleared before each test. The tests without the fixture cover the
 * parts below: matching names, walking the tree and converting its values.
 */
#include "detect/browser_tabs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "detect/applescript.h"
#include "fake_osascript_env.h"
#include "fakes/platform/fake_platform.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::ax;
using testing::AxNode;
using testing::FakeAccessibility;
using testing::FakeOsascript;
using testing::TempDir;
using Scripts = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so the recorded scripts, the log and the tree
// start empty and the exact counts below hold in whatever order the tests run.
class BrowserTabs : public ::testing::Test {
 protected:
  void SetUp() override {
    set_automation_denied(std::nullopt);  // process-wide: another test may have left a refusal behind
    set_log_dir(logs_.path());
  }
  // Runs before the members are destroyed, so the log is reset while its temporary directory still
  // exists.
  void TearDown() override { reset_log_for_tests(); }

  // The process id matters only for browsers read from the accessibility tree, where it selects
  // the entry in ax_.apps.
  TabInfo read(const std::string& app, uint32_t pid = 100) { return browser_tab_info(app, pid, ax_); }
  // Log lines that contain the text.
  int logged(const std::string& text) const {
    // A log that cannot be read, for example because nothing was written yet, counts as zero
    // matches.
    const std::string log = read_file(logs_ / "zuvra.log").value_or("");
    int n = 0;
    // Counts occurrences, which equals the number of lines as long as the text stands at most once
    // in a line.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  TempDir logs_;
  FakeOsascript osascript_;
  FakeAccessibility ax_;
};

// Case is ignored and a release channel is dropped, so "google chrome canary" gives "Google
// Chrome". Other extra words spoil the match, as in "Google Chrome Helper". "Opera GX" is a
// browser of its own and must not be reduced to "Opera". Firefox and Zen Browser have no script
// name; they are read from the accessibility tree instead.
TEST(ScriptAppName, WholeBrowserNamesOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Google Chrome", "Google Chrome"}, {"Chrome", "Google Chrome"}, {"google chrome canary", "Google Chrome"},
      {"Chrome Beta", "Google Chrome"},   {"Chromium", "Chromium"},    {"Brave Browser", "Brave Browser"},
      {"Microsoft Edge", "Microsoft Edge"}, {"Edge", "Microsoft Edge"}, {"Edge Dev", "Microsoft Edge"},
      {"Opera GX", "Opera GX"},           {"Opera", "Opera"},          {"Opera Developer", "Opera"},
      {"Arc", "Arc"},                     {"Vivaldi", "Vivaldi"},      {"Safari", "Safari"},
      {"Safari Technology Preview", "Safari"},
      {"Firefox", std::nullopt},          {"Zen Browser", std::nullopt}, {"Terminal", std::nullopt},
      // a name that only contains a browser's name drives nobody's scripts
      {"Archive Manager", std::nullopt},  {"Research Notes", std::nullopt}, {"Operations Dashboard", std::nullopt},
      {"Arc Vivaldi", std::nullopt},      {"Google Chrome Helper", std::nullopt},
  };
  for (const auto& [name, script] : cases) EXPECT_EQ(script_app_name(name), script) << name;
}

// The fake's state is keyed by script name, so reading "Chrome" succeeds only if the name is first
// resolved to "Google Chrome".
TEST_F(BrowserTabs, ReadsAddressAndTitleWithTheBrowsersScript) {
  osascript_.set_state({{"browsers",
                         {{"Google Chrome", {{"url", "https://mail.example/inbox"}, {"title", "Inbox"}}},
                          {"Safari", {{"url", "https://news.example/"}, {"title", "News"}}}}}});
  EXPECT_EQ(read("Chrome"), (TabInfo{"https://mail.example/inbox", "Inbox"}));
  EXPECT_EQ(read("Safari"), (TabInfo{"https://news.example/", "News"}));
  // Exactly one script per read: address and title come back together, so they belong to the same
  // tab.
  EXPECT_EQ(osascript_.scripts(), (Scripts{chromium_tab_script("Google Chrome"), std::string(kSafariTabScript)}));
}

// Only the first line feed separates, so a title may contain more of them: "line one\nline two"
// stays whole. Both parts are trimmed, and a part that is then empty or reads "missing value",
// AppleScript's word for no value, becomes nullopt without affecting the other part.
TEST_F(BrowserTabs, SplitsTheOutputAtTheFirstLineFeed) {
  const std::pair<const char*, TabInfo> cases[] = {
      {"missing value", {}},
      {"  \n ", {}},
      {"https://a.example/\nmissing value", {"https://a.example/", std::nullopt}},
      {"missing value\nTitle", {std::nullopt, "Title"}},
      {"https://a.example/", {"https://a.example/", std::nullopt}},
      {"  https://a.example/  \n  Spaced title \t", {"https://a.example/", "Spaced title"}},
      {"https://a.example/\nline one\nline two", {"https://a.example/", "line one\nline two"}},
  };
  for (const auto& [output, tab] : cases) {
    osascript_.set_state({{"browsers", {{"Vivaldi", {{"tab_output", output}}}}}});
    EXPECT_EQ(read("Vivaldi"), tab) << output;
  }
}

TEST_F(BrowserTabs, FailuresReadAsNothing) {
  // not running; a name without a script; no osascript at all
  EXPECT_EQ(read("Google Chrome"), TabInfo{});
  EXPECT_EQ(read("Chrome Remote Desktop"), TabInfo{});
  // Only the first read ran a script. "Chrome Remote Desktop" resolves to no browser, so osascript
  // is not started for it.
  EXPECT_EQ(osascript_.scripts().size(), 1u);
  osascript_.uninstall();
  EXPECT_EQ(read("Google Chrome"), TabInfo{});
  // Ordinary failures must not be taken for a refusal by the user.
  EXPECT_EQ(automation_denied(), std::nullopt);
}

TEST_F(BrowserTabs, AHungScriptIsEndedByTheTimeLimit) {
  // Arc is given a readable address as well, so an empty result can only come from the hang.
  osascript_.set_state({{"hang", true}, {"browsers", {{"Arc", {{"url", "https://a.example/"}}}}}});
  EXPECT_EQ(read("Arc"), TabInfo{});
}

// Follows one refusal through its life: the first refused read stores the browser's name and logs
// it, the second changes nothing, and a later success clears the name and logs that once.
TEST_F(BrowserTabs, RefusedAutomationIsRememberedLoggedOnceAndClearedBySuccess) {
  osascript_.set_state({{"browsers",
                         {{"Google Chrome", {{"denied", true}}},
                          {"Safari", {{"url", "https://ok.example/"}, {"title", "OK"}}}}}});
  EXPECT_EQ(read("Google Chrome"), TabInfo{});
  EXPECT_EQ(read("Google Chrome"), TabInfo{});
  EXPECT_EQ(automation_denied(), "Google Chrome");
  EXPECT_EQ(logged("automation denied for Google Chrome"), 1);
  // a plain failure of another read leaves it alone; the private test never touches it
  EXPECT_EQ(read("Opera"), TabInfo{});
  EXPECT_FALSE(browser_is_private("Google Chrome"));
  EXPECT_EQ(automation_denied(), "Google Chrome");
  // a successful read of any browser clears it
  EXPECT_EQ(read("Safari").url, "https://ok.example/");
  EXPECT_EQ(automation_denied(), std::nullopt);
  EXPECT_EQ(logged("automation permission is working again"), 1);
  // With no refusal left to clear, another success must not log the message again.
  read("Safari");
  EXPECT_EQ(logged("automation permission is working again"), 1);
}

// The number -1743 or the "Not authorized" text is enough alone; the other number, -1728, is a
// plain failure. The latest refusal replaces the one before, and because the browser changed it is
// logged again, which gives two lines for Arc and Opera and none for Brave.
TEST_F(BrowserTabs, EitherTheErrorNumberOrTheMessageMeansRefused) {
  osascript_.set_state({{"browsers",
                         {{"Arc", {{"error", "execution error: Arc got an error. (-1743)"}}},
                          {"Opera", {{"error", "Not authorized to send Apple events to Opera."}}},
                          {"Brave Browser", {{"error", "execution error: (-1728)"}}}}}});
  read("Arc");
  EXPECT_EQ(automation_denied(), "Arc");
  read("Opera");
  EXPECT_EQ(automation_denied(), "Opera");
  read("Brave Browser");
  EXPECT_EQ(automation_denied(), "Opera");
  EXPECT_EQ(logged("automation denied for"), 2);
}

// Safari is marked private in the fake and still expected as false: no script is run for it, nor
// for Firefox or Terminal. A script that fails also reads as not private.
TEST_F(BrowserTabs, PrivateWindows) {
  osascript_.set_state({{"browsers",
                         {{"Google Chrome", {{"private", true}}},
                          {"Microsoft Edge", {{"private", false}}},
                          {"Arc", {{"private", true}}},
                          {"Vivaldi", {{"private", true}}},
                          {"Safari", {{"private", true}}}}}});
  const std::pair<const char*, bool> cases[] = {
      {"Google Chrome", true}, {"Microsoft Edge", false}, {"Arc", true},
      {"Brave Browser", false},  // not running: the script fails
      {"Safari", false},         {"Firefox", false},       {"Terminal", false},
      {"Vivaldi", true},
  };
  for (const auto& [name, is_private] : cases) EXPECT_EQ(browser_is_private(name), is_private) << name;
  // Five scripts for eight names, in the order of the cases. Arc has a script of its own; the
  // others share window_mode_script.
  EXPECT_EQ(osascript_.scripts(),
            (Scripts{window_mode_script("Google Chrome"), window_mode_script("Microsoft Edge"),
                     std::string(kArcIncognitoScript), window_mode_script("Brave Browser"),
                     window_mode_script("Vivaldi")}));
}

TEST_F(BrowserTabs, ANameThatOnlyContainsABrowsersNameRunsNoScript) {
  // Arc and Opera are set up to answer, so a match on part of a name would return an address or a
  // private window instead of passing unnoticed.
  osascript_.set_state({{"browsers",
                         {{"Arc", {{"url", "https://arc.example/"}, {"title", "A"}, {"private", true}}},
                          {"Opera", {{"url", "https://opera.example/"}}}}}});
  for (const char* name : {"Research Notes", "Archive Manager", "Operations Dashboard", "Arc Vivaldi"}) {
    EXPECT_EQ(read(name), TabInfo{}) << name;
    EXPECT_FALSE(browser_is_private(name)) << name;
  }
  EXPECT_TRUE(osascript_.scripts().empty());
}

// Each browser is first asked whether it is running, and only then for its address, so Brave and
// Edge get one script each. Chromium has an address here but is not among the browsers asked.
TEST_F(BrowserTabs, OpenBrowserUrlsListsRunningBrowsersInTableOrder) {
  osascript_.set_state({{"browsers",
                         {{"Safari", {{"url", "https://safari.example/"}}},
                          {"Google Chrome", {{"url", "https://chrome.example/"}}},
                          {"Arc", {{"url", nullptr}}},
                          {"Vivaldi", {{"url", "file:///home/u/page.html"}}},
                          {"Opera", {{"denied", true}}},
                          {"Chromium", {{"url", "https://chromium.example/"}}}}}});
  // The order is that of the browser table, not of the state above. Arc has no address, Vivaldi's
  // is a file and Opera refuses, so none of them adds an entry.
  EXPECT_EQ(open_browser_active_urls(), (Scripts{"https://chrome.example/", "https://safari.example/"}));
  EXPECT_EQ(osascript_.scripts(),
            (Scripts{running_script("Google Chrome"), active_url_script("Google Chrome"),
                     running_script("Brave Browser"), running_script("Microsoft Edge"), running_script("Arc"),
                     active_url_script("Arc"), running_script("Vivaldi"), active_url_script("Vivaldi"),
                     running_script("Opera"), active_url_script("Opera"), running_script("Safari"),
                     std::string(kSafariActiveUrlScript)}));
  // Opera's refusal during this listing is not remembered, unlike one met while reading a tab.
  EXPECT_EQ(automation_denied(), std::nullopt);
  osascript_.set_state(json::object());
  EXPECT_TRUE(open_browser_active_urls().empty());
}

TEST_F(BrowserTabs, FirefoxAndZenAreReadFromTheAccessibilityTree) {
  // The address field sits three levels below the application, the deepest place the search still
  // reaches.
  ax_.apps[100] = ax("AXApplication", {ax("AXWindow", {ax("AXToolbar", {ax("AXTextField", {}, "https://ff.example/")})})});
  EXPECT_EQ(read("Firefox", 100), (TabInfo{"https://ff.example/", std::nullopt}));
  EXPECT_EQ(read("Zen Browser", 100), (TabInfo{"https://ff.example/", std::nullopt}));
  // No application is registered under 101, and that reads as nothing rather than as an error.
  EXPECT_EQ(read("Firefox", 101), TabInfo{});
  EXPECT_TRUE(osascript_.scripts().empty());
}

// With the application as the first level, a text field on the fourth is found and one on the
// fifth is not. The walk goes depth first in child order and stops at the first address. Web and
// scroll areas are skipped whole, so an address typed into a page's own field is not mistaken for
// the browser's.
TEST(FindUrl, WalksFourLevelsAndNeverIntoPageContent) {
  using testing::AxNode;
  auto field = [](const char* v) { return ax("AXTextField", {}, v); };
  struct Case {
    const char* what;
    AxElementPtr app;
    std::optional<std::string> url;
  };
  // Has children but no AXRole attribute at all, to show that a missing role does not end the
  // walk.
  auto no_role = std::make_shared<AxNode>();
  no_role->attributes["AXChildren"] = std::vector<AxElementPtr>{field("https://via-no-role.example/")};
  // Here the role is readable but AXChildren holds a value of another type, which has to count as
  // having no children.
  auto no_list = std::make_shared<AxNode>();
  no_list->attributes["AXRole"] = std::string("AXGroup");
  no_list->attributes["AXChildren"] = AxOther{};
  // "about:blank" and extension pages count as addresses, so the first of these wins over a web
  // address further on. A text field ends its branch even when its text is no address, which is
  // why "cats and dogs" hides the field inside it.
  const Case cases[] = {
      {"three levels below the application", ax("AXApplication", {ax("W", {ax("T", {field("https://a.example/")})})}),
       "https://a.example/"},
      {"four levels below is too deep",
       ax("AXApplication", {ax("W", {ax("T", {ax("G", {field("https://a.example/")})})})}), std::nullopt},
      {"first match in child order",
       ax("AXApplication", {ax("W", {field("plain words"), field("about:blank"), field("https://late.example/")})}),
       "about:blank"},
      {"extension page", ax("AXApplication", {field("moz-extension://abc/page.html")}), "moz-extension://abc/page.html"},
      {"a search field is not descended",
       ax("AXApplication", {ax("AXTextField", {field("https://inside.example/")}, "cats and dogs")}), std::nullopt},
      {"web area skipped", ax("AXApplication", {ax("AXWebArea", {field("https://page.example/")})}), std::nullopt},
      {"scroll area skipped", ax("AXApplication", {ax("AXScrollArea", {field("https://page.example/")})}),
       std::nullopt},
      {"unreadable role still walks its children", ax("AXApplication", {no_role}), "https://via-no-role.example/"},
      {"children that are not a list", ax("AXApplication", {no_list}), std::nullopt},
      {"text field with no value", ax("AXApplication", {ax("AXTextField")}), std::nullopt},
      {"ftp is no address here", ax("AXApplication", {field("ftp://files.example/")}), std::nullopt},
  };
  for (const auto& c : cases) {
    FakeAccessibility source;
    source.apps[7] = c.app;
    EXPECT_EQ(ax_url_for_pid(source, 7), c.url) << c.what;
  }
  EXPECT_EQ(find_url(nullptr, 4), std::nullopt);
  // The depth is checked before the element itself, so with none left even a matching field gives
  // nothing.
  EXPECT_EQ(find_url(ax("AXTextField", {}, "https://a.example/"), 0), std::nullopt);
}

// The limit is 4096 bytes including the terminating zero: 4095 characters fit, and one more gives
// nullopt rather than a shortened text.
TEST(ReadStr, TextUpToTheBufferSize) {
  EXPECT_EQ(read_str(AxValue(std::string(4095, 'x'))), std::string(4095, 'x'));
  EXPECT_EQ(read_str(AxValue(std::string(4096, 'x'))), std::nullopt);
  // The explicit length of 5 keeps the zero byte inside the string; reading then stops there and
  // leaves "ab".
  EXPECT_EQ(read_str(AxValue(std::string("ab\0cd", 5))), "ab");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, the three bytes EF BF BD, and the text
  // before it is kept.
  EXPECT_EQ(read_str(AxValue(std::string("a\xff"))), "a\xEF\xBF\xBD");
  EXPECT_EQ(read_str(AxValue(AxOther{})), std::nullopt);
  EXPECT_EQ(read_str(AxValue(std::vector<AxElementPtr>{})), std::nullopt);
  EXPECT_EQ(read_str(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zuvra
