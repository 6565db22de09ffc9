#include "detect/tab_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "classify/normalize.h"
#include "classify/rules.h"
#include "detect/applescript.h"
#include "detect/block_page.h"
#include "detect/block_page_server.h"
#include "detect/browser_link.h"
#include "detect/foreground.h"
#include "detect/parking.h"

namespace zuvra {

namespace {

// Driving a browser with many tabs can take a while; a browser that hangs is given up after this long.
constexpr std::chrono::milliseconds kRestoreTimeout{30'000};

// The shared loop over every tab: `test` is the line that picks the parked tabs to set back (its "end if" follows
// the restore), or empty for all of them.
std::string restore_script(std::string_view browser, std::string_view escaped_prefix, std::string_view test) {
  return fmt::format(
      "tell application \"{}\"\n"
      "if it is running then\n"
      "try\n"
      "repeat with _w in windows\n"
      "repeat with _t in tabs of _w\n"
      "set _u to (URL of _t as string)\n"
      "if _u starts with \"{}\" then\n"
      "set AppleScript's text item delimiters to \"#\"\n"
      "set _p to text items of _u\n"
      "if (count of _p) > 1 then\n"
      "set _orig to (items 2 thru -1 of _p) as text\n"
      "set AppleScript's text item delimiters to \"\"\n"
      "{}"
      "set URL of _t to _orig\n"
      "{}"
      "end if\n"
      "set AppleScript's text item delimiters to \"\"\n"
      "end if\n"
      "end repeat\n"
      "end repeat\n"
      "end try\n"
      "end if\n"
      "end tell",
      browser, escaped_prefix, test.empty() ? "" : fmt::format("{}\n", test), test.empty() ? "" : "end if\n");
}

struct Restores {
  std::mutex mutex;
  std::condition_variable done;
  size_t running = 0;
};

Restores& restores() {
  static Restores r;
  return r;
}

void finished() {
  Restores& r = restores();
  std::lock_guard<std::mutex> lock(r.mutex);
  --r.running;
  r.done.notify_all();
}

// Runs the job on a detached thread of its own; a thread that cannot be started stops the caller.
void start_restore(std::function<void()> job) {
  {
    Restores& r = restores();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.running;
  }
  try {
    std::thread([job = std::move(job)] {
      try {
        job();
      } catch (...) {
        // A restore that fails leaves the tabs to their block pages.
      }
      finished();
    }).detach();
  } catch (const std::system_error&) {
    finished();
    throw std::runtime_error("failed to spawn thread");
  }
}

void run_script(const std::string& script) { run_osascript(script, kRestoreTimeout); }

// The parked tabs of one browser whose address in the fragment belongs to the released site, escaped.
std::vector<std::string> parked_tabs_of_site(std::string_view browser, std::string_view prefix,
                                             std::string_view escaped_prefix, std::string_view key) {
  const ProcessResult r = run_osascript(parked_tabs_script(browser, escaped_prefix), kRestoreTimeout);
  if (!r.success()) return {};
  std::vector<std::string> addresses;
  std::string_view out = r.out;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    const std::string_view line = trim_ascii(out.substr(0, nl));
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    const size_t hash = line.find('#');
    if (!starts_with_ascii_ci(line, prefix) || hash == std::string_view::npos) continue;
    if (release_covers(line.substr(hash + 1), key)) addresses.push_back(as_escape(line));
  }
  return addresses;
}

// The block-page addresses a parked tab may show: the local file, and the page as served now or by an earlier run.
std::vector<std::string> block_page_prefixes() {
  std::vector<std::string> prefixes{placeholder_prefix()};
  for (auto p : {running_block_page_prefix(), earlier_block_page_prefix()}) {
    if (p && std::find(prefixes.begin(), prefixes.end(), *p) == prefixes.end()) prefixes.push_back(*p);
  }
  return prefixes;
}

// The address a parked tab goes back to (what follows the first "#"), when the tab shows the block page and, with
// a release key, that address belongs to the released site.
std::optional<std::string> parked_address(std::string_view url, const std::vector<std::string>& prefixes,
                                          std::string_view key) {
  const bool parked = std::any_of(prefixes.begin(), prefixes.end(),
                                  [&](const std::string& p) { return starts_with_ascii_ci(url, p); });
  const size_t hash = url.find('#');
  if (!parked || hash == std::string_view::npos) return std::nullopt;
  const std::string_view back = url.substr(hash + 1);
  if (!key.empty() && !release_covers(back, key)) return std::nullopt;
  return std::string(back);
}

}  // namespace

std::string restore_all_script(std::string_view browser, std::string_view escaped_prefix) {
  return restore_script(browser, escaped_prefix, "");
}

std::string parked_tabs_script(std::string_view browser, std::string_view escaped_prefix) {
  return fmt::format(
      "tell application \"{}\"\n"
      "if it is running then\n"
      "set _out to \"\"\n"
      "try\n"
      "repeat with _w in windows\n"
      "repeat with _t in tabs of _w\n"
      "set _u to (URL of _t as string)\n"
      "if _u starts with \"{}\" then set _out to _out & _u & linefeed\n"
      "end repeat\n"
      "end repeat\n"
      "end try\n"
      "return _out\n"
      "end if\n"
      "end tell",
      browser, escaped_prefix);
}

std::string restore_parked_script(std::string_view browser, std::string_view escaped_prefix,
                                  const std::vector<std::string>& escaped_addresses) {
  std::string list;
  for (const std::string& a : escaped_addresses) list.append(list.empty() ? "\"" : ", \"").append(a).append("\"");
  return restore_script(browser, escaped_prefix, fmt::format("if {{{}}} contains _u then", list));
}

bool release_covers(std::string_view address, std::string_view release_key) {
  const std::optional<std::string> host = extract_domain(address);
  if (!host || release_key.empty()) return false;
  return user_matches(*host, path_of(address), SiteList{release_key});
}

void restore_blocked_tabs() {
  write_block_state(false, false);
  const std::string prefix = as_escape(placeholder_prefix());
  start_restore([prefix, prefixes = block_page_prefixes()] {
    extension_restore([&](std::string_view url) { return parked_address(url, prefixes, ""); });
    for (const std::string_view browser : RESTORE_BROWSERS) run_script(restore_all_script(browser, prefix));
  });
}

void restore_domain_tab(std::string_view site) {
  release_domain(site);
  const BlockState state = last_block_state().value_or(BlockState{true, false});
  write_block_state(state.active, state.hide_escape);
  // The tabs are matched by the site's key (its host and path), never by plain text: restoring "x.com" must not
  // bring back a parked "netflix.com".
  const std::string key = released_key(site);
  if (key.empty()) return;
  const std::string prefix = placeholder_prefix();
  start_restore([prefix, escaped_prefix = as_escape(prefix), key, prefixes = block_page_prefixes()] {
    extension_restore([&](std::string_view url) { return parked_address(url, prefixes, key); });
    for (const std::string_view browser : RESTORE_BROWSERS) {
      const std::vector<std::string> addresses = parked_tabs_of_site(browser, prefix, escaped_prefix, key);
      if (!addresses.empty()) run_script(restore_parked_script(browser, escaped_prefix, addresses));
    }
  });
}

void wait_for_tab_restores() {
  Restores& r = restores();
  std::unique_lock<std::mutex> lock(r.mutex);
  r.done.wait(lock, [&] { return r.running == 0; });
}

}  // namespace zuvra
