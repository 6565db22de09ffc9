/*
 * Tests how parked tabs get their own addresses back, with a fake osascript that records each
 * script and applies it to a JSON model of browser windows. A parked tab shows the block page's
 * file address followed by "#" and the original address. Restoring first rewrites the state script
 * that the page reads, then drives the browsers, so a test must call wait_for_tab_restores()
 * before it looks at scripts or tabs. Scripts are compared as whole text and in order, so a change
 * in wording or browser order fails here.
 */
#include "detect/tab_restore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "detect/block_page.h"
#include "detect/runtime_dir.h"
#include "fake_osascript_env.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::FakeOsascript;
using testing::TempDir;
using Scripts = std::vector<std::string>;

// The restore scripts as the browsers must receive them. `test` is the line that picks the tabs, if any.
std::string expected_restore(const std::string& browser, const std::string& prefix, const std::string& test) {
  return "tell application \"" + browser + "\"\n" +
         "if it is running then\n"
         "try\n"
         "repeat with _w in windows\n"
         "repeat with _t in tabs of _w\n"
         "set _u to (URL of _t as string)\n"
         "if _u starts with \"" + prefix + "\" then\n" +
         "set AppleScript's text item delimiters to \"#\"\n"
         "set _p to text items of _u\n"
         "if (count of _p) > 1 then\n"
         "set _orig to (items 2 thru -1 of _p) as text\n"
         "set AppleScript's text item delimiters to \"\"\n" +
         (test.empty() ? "" : test + "\n") +
         "set URL of _t to _orig\n" +
         (test.empty() ? "" : "end if\n") +
         "end if\n"
         "set AppleScript's text item delimiters to \"\"\n"
         "end if\n"
         "end repeat\n"
         "end repeat\n"
         "end try\n"
         "end if\n"
         "end tell";
}

std::string expected_listing(const std::string& browser, const std::string& prefix) {
  // This script only reads: it returns the parked addresses, one per line. The return stands after
  // "end try", so addresses gathered before an error still come back.
  return "tell application \"" + browser + "\"\n" +
         "if it is running then\n"
         "set _out to \"\"\n"
         "try\n"
         "repeat with _w in windows\n"
         "repeat with _t in tabs of _w\n"
         "set _u to (URL of _t as string)\n"
         "if _u starts with \"" + prefix + "\" then set _out to _out & _u & linefeed\n" +
         "end repeat\n"
         "end repeat\n"
         "end try\n"
         "return _out\n"
         "end if\n"
         "end tell";
}

// In the order in which the browsers are driven; the expected script lists are built by walking
// it.
const std::vector<std::string> kBrowsers = {"Google Chrome", "Chromium", "Brave Browser", "Microsoft Edge",
                                            "Opera",         "Opera GX", "Vivaldi",       "Safari"};

class TabRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory name with a double quote shows that the prefix is escaped in the scripts.
    dir_ = tmp_ / "run\"dir";
    std::filesystem::create_directory(dir_);
    set_runtime_dir(dir_);
    // The released sites outlive a single test, so they are cleared before each one.
    reset_block_state();
    page_ = "file://" + (dir_ / "zuvra_parked.html").string();
    // The same address as page_, but with the quote as \" the way it must stand inside an
    // AppleScript string. Tabs hold page_, scripts hold this one.
    escaped_page_ = "file://" + tmp_.path().string() + "/run\\\"dir/zuvra_parked.html";
  }
  // The placeholder tells a file that was never written from an empty one.
  std::string state_file() const { return read_file(dir_ / "zuvra_state.js").value_or("<missing>"); }
  json tabs(const json& state, const std::string& browser) const {
    return state["browsers"][browser]["windows"][0]["tabs"];
  }

  TempDir tmp_;
  std::filesystem::path dir_;
  std::string page_, escaped_page_;
  FakeOsascript osascript_;
};

TEST(ReleaseCovers, SameHostAndWholePathSegments) {
  struct Case {
    const char* address;
    const char* key;
    bool covered;
  };
  const Case cases[] = {
      {"https://x.com/a", "x.com", true},
      {"https://www.X.com:8080/b?q=1#f", "x.com", true},
      {"https://m.x.com/", "x.com", true},
      {"https://netflix.com/title/1", "x.com", false},  // contains "x.com", but another host
      {"https://sub.x.com/", "x.com", false},
      {"https://example.com/docs", "example.com/docs", true},
      {"https://example.com/Docs/intro/", "example.com/docs", true},
      {"https://example.com/docsearch", "example.com/docs", false},
      {"https://example.com/docs?page=2", "example.com/docs", false},
      {"https://example.com/watch?v=1&utm_source=t", "example.com/watch?v=1", true},
      {"https://example.com/watch?v=2", "example.com/watch?v=1", false},
      {"https://x.com/a", "", false},
      {"x.com/a", "x.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(release_covers(c.address, c.key), c.covered) << c.address << " " << c.key;
}

TEST_F(TabRestore, RestoringAllEndsBlockingAndSetsEveryParkedTabBack) {
  osascript_.set_state({{"browsers",
                         {{"Google Chrome",
                           {{"windows",
                             {{{"tabs", {page_ + "#https://a.com/x#sec", "https://other.example/", page_}},
                               {"active", 0}}}}}},
                          {"Safari", {{"windows", {{{"tabs", {page_ + "#http://b.org/"}}, {"active", 0}}}}}}}}});
  write_block_state(true, true);
  // Puts a site on the released list, so that the empty list below shows it was cleared.
  release_domain("a.com");
  restore_blocked_tabs();
  // The state script changes before the browsers are driven.
  EXPECT_EQ(state_file(), "window.ZUVRA_ACTIVE=false;\nwindow.ZUVRA_HIDE_ESCAPE=false;\nwindow.ZUVRA_RELEASED=[];\n");
  EXPECT_TRUE(released_domains().empty());
  wait_for_tab_restores();

  Scripts expected;
  // With no tab test, each browser gets a single restore script and no listing before it.
  for (const std::string& b : kBrowsers) expected.push_back(expected_restore(b, escaped_page_, ""));
  EXPECT_EQ(osascript_.scripts(), expected);
  const json state = osascript_.state();
  // The tab's own fragment comes back with it; a page without a fragment has nothing to go back to.
  EXPECT_EQ(tabs(state, "Google Chrome"), (json{"https://a.com/x#sec", "https://other.example/", page_}));
  EXPECT_EQ(tabs(state, "Safari"), (json{"http://b.org/"}));
}

TEST_F(TabRestore, RestoringASiteBringsBackOnlyThatSitesTabs) {
  osascript_.set_state(
      {{"browsers",
        {{"Google Chrome",
          {{"windows",
            {{{"tabs",
               {page_ + "#https://x.com/a", page_ + "#https://www.netflix.com/title/1", page_ + "#https://sub.x.com/",
                page_ + "#https://X.com:8080/b?q=1#f"}},
              {"active", 0}}}}}},
         {"Safari", {{"windows", {{{"tabs", {page_ + "#https://x.com/c", "https://x.com/open"}}, {"active", 0}}}}}},
         {"Vivaldi", {{"windows", {{{"tabs", {page_ + "#https://netflix.com/"}}, {"active", 0}}}}}}}}});
  write_block_state(true, true);
  // Given in capitals to show that the site is stored and matched in lower case.
  restore_domain_tab("X.com");
  EXPECT_EQ(released_domains(), std::vector<std::string>{"x.com"});
  EXPECT_EQ(state_file(),
            "window.ZUVRA_ACTIVE=true;\nwindow.ZUVRA_HIDE_ESCAPE=true;\nwindow.ZUVRA_RELEASED=[\"x.com\"];\n");
  wait_for_tab_restores();

  Scripts expected;
  for (const std::string& b : kBrowsers) {
    // Each browser is first asked for its parked addresses; a restore script follows only if one
    // of them belongs to the site. Vivaldi has a parked tab, but on netflix.com, so it gets the
    // listing alone.
    expected.push_back(expected_listing(b, escaped_page_));
    if (b == "Google Chrome") {
      // The chosen tabs are named by their full addresses, with case, port and fragment as the
      // listing gave them, because the script compares them with the tab's current address.
      expected.push_back(expected_restore(b, escaped_page_,
                                          "if {\"" + escaped_page_ + "#https://x.com/a\", \"" + escaped_page_ +
                                              "#https://X.com:8080/b?q=1#f\"} contains _u then"));
    } else if (b == "Safari") {
      expected.push_back(
          expected_restore(b, escaped_page_, "if {\"" + escaped_page_ + "#https://x.com/c\"} contains _u then"));
    }
  }
  EXPECT_EQ(osascript_.scripts(), expected);
  const json state = osascript_.state();
  // The first and last tabs go back; netflix.com merely contains "x.com" and sub.x.com is another
  // host, so both stay parked.
  EXPECT_EQ(tabs(state, "Google Chrome"), (json{"https://x.com/a", page_ + "#https://www.netflix.com/title/1",
                                                page_ + "#https://sub.x.com/", "https://X.com:8080/b?q=1#f"}));
  EXPECT_EQ(tabs(state, "Safari"), (json{"https://x.com/c", "https://x.com/open"}));
  EXPECT_EQ(tabs(state, "Vivaldi"), (json{page_ + "#https://netflix.com/"}));
}

TEST_F(TabRestore, ASiteReleasedTwiceIsListedOnceButDrivenAgain) {
  write_block_state(true, false);
  restore_domain_tab("a.com");
  // The same site in another spelling: it adds no second entry, but the browsers are asked again,
  // which gives 2 x 8 = 16 scripts.
  restore_domain_tab("www.a.com");
  wait_for_tab_restores();
  EXPECT_EQ(released_domains(), std::vector<std::string>{"a.com"});
  EXPECT_EQ(osascript_.scripts().size(), 2 * kBrowsers.size());  // no browser runs: the listings alone
}

TEST_F(TabRestore, ASiteWithoutAHostDrivesNoBrowser) {
  write_block_state(true, false);
  release_domain("b.com");
  // An empty name, blanks alone and a path without a host all leave no site to release.
  for (const char* site : {"", "   ", "/docs"}) {
    // Overwritten before each call, so the check below proves that the state script is written
    // anew even when no site is released.
    testing::write_text(dir_ / "zuvra_state.js", "old");
    restore_domain_tab(site);
    EXPECT_EQ(state_file(),
              "window.ZUVRA_ACTIVE=true;\nwindow.ZUVRA_HIDE_ESCAPE=false;\nwindow.ZUVRA_RELEASED=[\"b.com\"];\n")
        << site;
  }
  wait_for_tab_restores();
  // The site released earlier stays on the list, and the bad names add nothing to it.
  EXPECT_EQ(released_domains(), std::vector<std::string>{"b.com"});
  EXPECT_TRUE(osascript_.scripts().empty());
}

}  // namespace
}  // namespace zuvra
