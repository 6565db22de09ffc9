// Enforcing on a distraction: a scriptable browser's active tab is parked on the block page (carrying its own
// address in the page's fragment) and the browser switched back to the work tab; any other application is asked
// to quit; a browser that cannot be driven is left alone for the caller to report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuvra {

class WindowCloser;

enum class ParkOutcome : uint8_t {
  AppQuit = 0,     // not a browser: it was asked to quit
  Parked = 1,      // a scriptable browser was told to show the block page
  CannotPark = 2,  // a browser that cannot be driven (no script name, no scripting host): nothing was done
};

// The address without the block page's markers (the query pieces whose key is exactly zuvra5, zuvra_work or
// zuvra_allow) and without empty query pieces; everything else, the fragment included, unchanged.
std::string strip_zuvra_markers(std::string_view url);

// "file://" and the block page's path: every parked tab's address begins with it.
std::string placeholder_prefix();

// When `url` is this program's own block page, the same address in the file page's form ("file://...#" and the
// parked address), which carries no secret; else nothing. The page served on 127.0.0.1 counts only with the port
// and the secret path this program serves it under (in this run, or kept from the run before), never by its look.
std::optional<std::string> own_block_page_address(std::string_view url);

// The block page's address for a tab: the prefix (placeholder_prefix() unless given), plus "#" and the tab's
// address when that is http(s).
std::string block_page_address(const std::optional<std::string>& stripped_url, std::string prefix = {});

// The scripts, with every inserted text already escaped (as_escape) except the browser's script name.
std::string park_script(std::string_view script_name, std::string_view escaped_address,
                        const std::optional<std::string>& escaped_work_url);
std::string quit_script(std::string_view app);

// Parks the tab or asks the application to quit, without waiting for either. A browser whose extension is
// connected is parked through it, on the block page as the program serves it on 127.0.0.1; any other browser only
// when the scripting host (osascript) can be started; otherwise the outcome is CannotPark and nothing is written. `snooze` and `allow` choose the
// block page's escape buttons. An application that is not a browser is also asked to close its windows through
// `closer` when there is one. Called without any shared lock held.
ParkOutcome close_distraction(std::string_view app, const std::optional<std::string>& url,
                              const std::optional<std::string>& work_url, bool snooze, bool allow,
                              WindowCloser* closer);

}  // namespace zuvra
