// The browsers' extension, as the running program sees it: each browser whose extension is connected (through the
// native host, over the single-instance socket) has a link. The extension reports the active tab of the browser's
// focused window whenever it changes; the program keeps the latest report, so the detection pass reads a tab
// without waiting for anyone. Commands to the extension (park or restore a tab, switch to a tab, list the tabs) are
// written without ever waiting; only listing, which restore threads use, waits for its answer, for a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvra {

struct ExtensionTab {
  int64_t id = -1;
  int64_t window_id = -1;
  std::string url;
  std::string title;
  bool incognito = false;
  bool active = false;  // in lists: the active tab of its window

  bool operator==(const ExtensionTab&) const = default;
};

// What a connected extension says is in front of its browser.
struct ExtensionView {
  // A private window is in front: one that reports itself private, or one the extension may not see (the
  // browser's focus is on a window it does not report).
  bool private_window = false;
  std::optional<ExtensionTab> tab;  // the active tab of the focused window, when known and not private
};

// Takes over a channel the single-instance guard accepted: `fd` is the connected socket (closed here, now or when
// the link ends), `peer_pid` the host process, whose parent is the browser. Starts the link's reader thread.
void accept_browser_link(int fd, int32_t peer_pid);

// The view of the extension connected for this browser: the one whose browser process is `pid`, else the latest
// of the same browser by name. Nothing when no extension of that browser is connected.
std::optional<ExtensionView> extension_view(std::string_view app_name, uint32_t pid);

// Whether an extension of this browser is connected.
bool extension_connected(std::string_view app_name, uint32_t pid = 0);

// Parks the active tab of the browser's focused window (the browser found as extension_view finds it) on `block_address` and, when `work_url` is given, switches
// that window to the tab showing exactly that address. False when no extension of the browser is connected or
// the command could not be written at once.
bool extension_park(std::string_view app_name, uint32_t pid, const std::string& block_address,
                    const std::optional<std::string>& work_url);

// Every tab of every connected browser whose address passes `parked` (which returns the address to go back to,
// or nothing) is set back to it. Waits for each browser's tab list at most `patience`.
void extension_restore(const std::function<std::optional<std::string>(std::string_view url)>& parked,
                       std::chrono::milliseconds patience = std::chrono::seconds(2));

// The active tab's address of each connected browser (at most one each).
std::vector<std::string> extension_active_urls();

// Waits until the latest report of some link passes `test`, for at most `patience` (tests and the bench).
bool wait_for_extension_report(const std::function<bool(const ExtensionView&)>& test,
                               std::chrono::milliseconds patience);

// Messages received from the extensions since start (figures).
size_t extension_messages();

// The number of connected links.
size_t extension_links();

// The browser in front whose tabs nothing can read because its extension is not connected, for the popup's
// strip: noted once per browser in a run (only browsers the extension serves), and cleared when an extension of
// that browser connects. The name is the application's as the user sees it.
void note_browser_without_extension(std::string_view app_name);
std::optional<std::string> extension_missing();

// Ends every link (tests, and the close-out).
void close_extension_links();

}  // namespace zuvra
