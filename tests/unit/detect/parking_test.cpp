/*
 * Checks how a distraction is closed: a browser tab is sent to the local block page by script,
 * while any other application is asked to quit. close_distraction picks the way from the app's
 * name, and for a tab it also writes the page and the block state into the runtime directory. The
 * tests therefore compare three things: the returned outcome, the scripts that arrived and the
 * files on disk. Scripts run without being waited for, so they are read through the waiting
 * helpers of FakeOsascript.
 */
#include "detect/parking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "detect/block_page.h"
#include "detect/runtime_dir.h"
#include "fake_osascript_env.h"
#include "platform/window_closer.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::FakeOsascript;
using testing::TempDir;
using Scripts = std::vector<std::string>;

class RecordingCloser : public WindowCloser {
 public:
  // Reports one closed window, and the recorded names show which applications were asked.
  size_t close_app_windows(std::string_view app_name) override {
    asked.emplace_back(app_name);
    return 1;
  }
  std::vector<std::string> asked;
};

class Parking : public ::testing::Test {
 protected:
  // The runtime directory and block state are shared by the whole process; without this a test
  // would see files or flags from the one before.
  void SetUp() override {
    set_runtime_dir(dir_.path());
    reset_block_state();
  }
  // Built here from the directory itself, so placeholder_prefix() is checked against an
  // independent value.
  std::string page() const { return "file://" + (dir_ / "zuvra_parked.html").string(); }

  TempDir dir_;
  FakeOsascript osascript_;
  RecordingCloser closer_;
};

// A piece of the query is dropped when its whole key is a marker, with or without a value, so
// "zuvra_allowance" and "xzuvra5" stay. The "?" goes too once no piece is left. Text after the
// first "#" is not touched, even if it looks like a query.
TEST(StripZuvraMarkers, DropsExactlyTheMarkerKeysAndEmptyPieces) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.com/p?a=1&zuvra5=1&b=2", "https://a.com/p?a=1&b=2"},
      {"https://a.com/p?zuvra5=1", "https://a.com/p"},
      {"https://a.com/p?zuvra_allow=30&zuvra_work=1&zuvra5", "https://a.com/p"},
      {"https://a.com/p?zuvra_allowance=1&xzuvra5=1", "https://a.com/p?zuvra_allowance=1&xzuvra5=1"},
      {"https://a.com/p?a=1&&b=2&", "https://a.com/p?a=1&b=2"},
      {"https://a.com/p?", "https://a.com/p"},
      {"https://a.com/p?zuvra_work=1&a=1#frag?zuvra5=1", "https://a.com/p?a=1#frag?zuvra5=1"},
      {"https://a.com/p#x#y", "https://a.com/p#x#y"},
      {"https://a.com/p?b=2&a=1&b=2", "https://a.com/p?b=2&a=1&b=2"},  // no reordering, no merging
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_zuvra_markers(in), out) << in;
}

TEST_F(Parking, TheBlockPageAddressCarriesOnlyHttpAddresses) {
  EXPECT_EQ(placeholder_prefix(), page());
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://a.com/x?q=1", page() + "#https://a.com/x?q=1"},
      {"http://a.com", page() + "#http://a.com"},
      {"https://a.com/x#frag", page() + "#https://a.com/x#frag"},  // two "#"
      {std::nullopt, page()},
      {"chrome://newtab/", page()},
      {"file:///home/u/notes.html", page()},
      {"HTTPS://A.COM/", page()},
      {"http:/", page()},
  };
  for (const auto& [url, address] : cases) EXPECT_EQ(block_page_address(url), address) << url.value_or("none");
}

TEST_F(Parking, ParksAChromiumTabAndSwitchesBackToTheWorkTab) {
  // The distracting tab is second and in front. The fake counts tabs from 0, so "active" starts at
  // 1 and must end at 0.
  osascript_.set_state({{"browsers",
                         {{"Google Chrome",
                           {{"windows", {{{"tabs", {"https://docs.example/a", "https://video.example/w?v=1&zuvra5=1"}},
                                          {"active", 1}}}}}}}}});
  // Starts with blocking off and the hide flag on. Parking must turn the first on and leave the
  // second alone, which the zuvra_state.js check below relies on.
  write_block_state(false, true);
  EXPECT_EQ(close_distraction("Google Chrome", "https://video.example/w?v=1&zuvra5=1", "https://docs.example/a",
                              true, false, &closer_),
            ParkOutcome::Parked);
  const std::string parked = page() + "#https://video.example/w?v=1";
  EXPECT_EQ(osascript_.wait_for_scripts(1),
            (Scripts{"tell application \"Google Chrome\"\n"
                     "set URL of active tab of front window to \"" + parked + "\"\n"
                     "try\n"
                     "set _ts to tabs of front window\n"
                     "repeat with _i from 1 to (count of _ts)\n"
                     "if (URL of (item _i of _ts) as string) is \"https://docs.example/a\" then\n"
                     "set active tab index of front window to _i\n"
                     "exit repeat\n"
                     "end if\n"
                     "end repeat\n"
                     "end try\n"
                     "end tell"}));
  // The fake browser did it: the tab shows the block page and the work tab is in front again.
  const json state = osascript_.wait_for_state([](const json& s) {
    return s["browsers"]["Google Chrome"]["windows"][0]["active"] == 0;
  });
  EXPECT_EQ(state["browsers"]["Google Chrome"]["windows"][0]["tabs"][1], parked);
  // Not redundant: wait_for_state returns the last state even when time runs out, and this line
  // turns that into a failure.
  EXPECT_EQ(state["browsers"]["Google Chrome"]["windows"][0]["active"], 0);

  // Blocking is on, the hide flag carried over; the page offers what was asked.
  EXPECT_EQ(read_file(dir_ / "zuvra_state.js"),
            "window.ZUVRA_ACTIVE=true;\nwindow.ZUVRA_HIDE_ESCAPE=true;\nwindow.ZUVRA_RELEASED=[];\n");
  EXPECT_EQ(read_file(dir_ / "zuvra_parked.html"), block_page_html(true, false));
  // Readable and writable by the owner alone.
  EXPECT_EQ(file_mode(dir_ / "zuvra_parked.html"), 0600u);
  EXPECT_TRUE(closer_.asked.empty());
}

// Covers the script text for each family. Safari speaks of the "current tab" and finds the work
// tab with a "whose" clause, where Chromium browsers loop over an index. Addresses and names are
// escaped for AppleScript, so a\b" becomes a\\b\" inside the script.
TEST_F(Parking, ScriptsForEachKindOfApplication) {
  struct Case {
    const char* what;
    std::string app;
    std::optional<std::string> url, work;
    ParkOutcome outcome;
    Scripts scripts;
  };
  const std::string p = page();
  const Case cases[] = {
      {"chromium family without a work tab", "Brave Browser", "https://v.example/", std::nullopt, ParkOutcome::Parked,
       {"tell application \"Brave Browser\"\nset URL of active tab of front window to \"" + p +
        "#https://v.example/\"\nend tell"}},
      {"a work address that is no web address gets no switch-back", "Arc", "https://v.example/",
       "file:///notes.html", ParkOutcome::Parked,
       {"tell application \"Arc\"\nset URL of active tab of front window to \"" + p + "#https://v.example/\"\nend tell"}},
      {"safari with its own lines; quotes and backslashes escaped", "Safari", "https://v.example/?q=\"a\\b\"",
       "https://w.example/\"x\"", ParkOutcome::Parked,
       {"tell application \"Safari\"\nset URL of current tab of front window to \"" + p +
        "#https://v.example/?q=\\\"a\\\\b\\\"\"\ntry\n"
        "set current tab of front window to (first tab of front window whose URL is \"https://w.example/\\\"x\\\"\")\n"
        "end try\nend tell"}},
      {"an internal page is parked without a fragment", "Microsoft Edge", "edge://settings", std::nullopt,
       ParkOutcome::Parked,
       {"tell application \"Microsoft Edge\"\nset URL of active tab of front window to \"" + p + "\"\nend tell"}},
      {"any other application is asked to quit", "Preview", std::nullopt, std::nullopt, ParkOutcome::AppQuit,
       {"tell application \"Preview\" to quit"}},
      {"its name escaped", "Say \"Hi\"", std::nullopt, std::nullopt, ParkOutcome::AppQuit,
       {"tell application \"Say \\\"Hi\\\"\" to quit"}},
      {"firefox cannot be driven", "Firefox", "https://v.example/", std::nullopt, ParkOutcome::CannotPark, {}},
      {"nor zen", "Zen Browser", "https://v.example/", std::nullopt, ParkOutcome::CannotPark, {}},
      {"a name that only contains a browser's is an application", "Operations Dashboard", "https://v.example/",
       std::nullopt, ParkOutcome::AppQuit, {"tell application \"Operations Dashboard\" to quit"}},
  };
  for (const Case& c : cases) {
    // Drops the marker settle() wrote for the previous case, which would otherwise be counted as
    // one of this case's scripts.
    osascript_.clear_scripts();
    closer_.asked.clear();
    EXPECT_EQ(close_distraction(c.app, c.url, c.work, false, true, &closer_), c.outcome) << c.what;
    // For the CannotPark rows the expected count is 0, and the marker still gives a stray script
    // time to show up.
    EXPECT_EQ(osascript_.settle(c.scripts.size()), c.scripts) << c.what;
    // An application gets both the quit script and a request to the closer; a browser must never
    // reach the closer, since that would close all its windows over one tab.
    EXPECT_EQ(closer_.asked, c.outcome == ParkOutcome::AppQuit ? std::vector<std::string>{c.app}
                                                              : std::vector<std::string>{})
        << c.what;
  }
}

// The refusal has to come before any file is written or flag is set. Otherwise blocking would be
// marked active with no tab parked.
TEST_F(Parking, CannotParkWritesNothing) {
  EXPECT_EQ(close_distraction("Firefox", "https://v.example/", std::nullopt, true, true, nullptr),
            ParkOutcome::CannotPark);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zuvra_parked.html"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zuvra_state.js"));
  EXPECT_EQ(last_block_state(), (BlockState{false, false}));
}

// Vivaldi can be parked going by its name, but without osascript nothing can move the tab. The
// result is the same as for Firefox, again with no files and no flags changed.
TEST_F(Parking, WithoutAScriptingHostABrowserCannotBeParked) {
  osascript_.uninstall();
  EXPECT_EQ(close_distraction("Vivaldi", "https://v.example/", std::nullopt, false, false, nullptr),
            ParkOutcome::CannotPark);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zuvra_parked.html"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zuvra_state.js"));
  EXPECT_EQ(last_block_state(), (BlockState{false, false}));
  // Other applications are still asked to close their windows.
  EXPECT_EQ(close_distraction("Steam", std::nullopt, std::nullopt, false, false, &closer_), ParkOutcome::AppQuit);
  EXPECT_EQ(closer_.asked, std::vector<std::string>{"Steam"});
}

}  // namespace
}  // namespace zuvra
