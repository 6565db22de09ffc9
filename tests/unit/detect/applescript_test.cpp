/*
 * Pins the AppleScript sources, character by character, that ask macOS applications for tabs,
 * URLs, window modes and the front process, and checks the escaping of text for an AppleScript
 * string literal. The tab scripts return the URL, a line feed and the title, so one reply carries
 * both values.
 */
#include "detect/applescript.h"

#include <gtest/gtest.h>

#include <string>

namespace zuvra {
namespace {

TEST(AppleScript, TextsAreExact) {
  EXPECT_EQ(chromium_tab_script("Brave Browser"),
            "tell application \"Brave Browser\"\n"
            "set t to active tab of front window\n"
            "get (URL of t) & \"\n"
            "\" & (title of t)\n"
            "end tell");
  EXPECT_EQ(kSafariTabScript,
            "tell application \"Safari\"\nset t to current tab of front window\nget (URL of t) & \"\n\" & (name of "
            "t)\nend tell");
  EXPECT_EQ(kSafariTabScript.size(), 106u);
  EXPECT_EQ(window_mode_script("Opera GX"), "tell application \"Opera GX\" to get mode of front window");
  EXPECT_EQ(kArcIncognitoScript, "tell application \"Arc\" to get incognito of front window");
  EXPECT_EQ(running_script("Vivaldi"), "application \"Vivaldi\" is running");
  EXPECT_EQ(active_url_script("Microsoft Edge"),
            "tell application \"Microsoft Edge\" to get URL of active tab of front window");
  EXPECT_EQ(kSafariActiveUrlScript, "tell application \"Safari\" to get URL of current tab of front window");
  EXPECT_EQ(kFrontProcessScript, "tell app \"System Events\" to get name of first process whose frontmost is true");
}

// The order matters: for a backslash followed by a quote, escaping quotes first and doubling
// backslashes second would give four backslashes and a bare quote, which ends the literal early.
// Line feeds and UTF-8 bytes pass through unchanged.
TEST(AppleScript, EscapeDoublesBackslashesThenEscapesQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\\\"", "\\\\\\\""},  // a backslash and a quote: three backslashes and a quote
      {"\"\"", "\\\"\\\""},
      {"", ""},
      {"\xc3\xa9\n", "\xc3\xa9\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(as_escape(in), out) << in;
}

}  // namespace
}  // namespace zuvra
