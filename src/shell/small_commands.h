// The small commands of the shell: the tour window and its seen flag, the pages' log line, quitting, opening web
// and mail addresses, and launch at login.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "storage/outcome.h"
#include "platform/shell.h"

namespace zuvra {

inline constexpr std::string_view kTourLabel = "tour";
inline constexpr std::string_view kAutomationPaneLink =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";

WindowOptions tour_window_options();
void open_tour(App& app);
void close_tour(App& app);
// 400 points wide, the height held between 120 and 600 points, centred again.
void resize_tour(App& app, double height);

// Seen only when the stored value is exactly "1".
bool get_tour_seen(App& app);
// Stores it, and without a session starts the arming window afresh; not saved (nothing changes) when the row
// cannot be written.
Outcome set_tour_seen(App& app);

// "[js] {}" with the page's text on one line: control characters escaped, at most a few kilobytes.
std::string js_log_line(std::string_view msg);

// Opens an http, https or mailto address in the user's handler; anything else is refused with the reason.
std::optional<std::string> open_url(App& app, std::string_view url);

// Launch at login, false when it cannot be told; set_autostart answers the state read back afterwards.
bool get_autostart(App& app);
bool set_autostart(App& app, bool enabled);

// open_tour, close_tour, resize_tour, get_tour_seen, set_tour_seen, log_js, quit, open_url, get_autostart,
// set_autostart.
void register_shell_commands(Dispatcher& dispatcher);

}  // namespace zuvra
