// The AppleScript texts sent to the browsers and System Events, and how they are run: `osascript -e <script>`,
// waited for with a time limit. On a system without osascript every script reads as not started, without a child
// process per call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/process.h"

namespace zuvra {

// A script that hangs (an application that does not answer) is killed after this long.
inline constexpr std::chrono::milliseconds kScriptTimeout{2'000};

ProcessResult run_osascript(const std::string& script, std::chrono::milliseconds timeout = kScriptTimeout);

// Escapes text for an AppleScript string literal: backslashes doubled first, then double quotes escaped.
std::string as_escape(std::string_view text);

// The frontmost process's name, asked of System Events.
inline constexpr std::string_view kFrontProcessScript =
    "tell app \"System Events\" to get name of first process whose frontmost is true";

// The active tab's address and title, separated by a line feed.
std::string chromium_tab_script(std::string_view script_name);
inline constexpr std::string_view kSafariTabScript =
    "tell application \"Safari\"\n"
    "set t to current tab of front window\n"
    "get (URL of t) & \"\n"
    "\" & (name of t)\n"
    "end tell";

// Private-window tests.
std::string window_mode_script(std::string_view script_name);
inline constexpr std::string_view kArcIncognitoScript = "tell application \"Arc\" to get incognito of front window";

std::string running_script(std::string_view script_name);

// The active tab's address alone.
std::string active_url_script(std::string_view script_name);
inline constexpr std::string_view kSafariActiveUrlScript =
    "tell application \"Safari\" to get URL of current tab of front window";

}  // namespace zuvra
