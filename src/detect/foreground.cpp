/*
 * Builds the record of what is in front and holds the tests on names, titles and addresses that go
 * with it. foreground_info_full() takes the active window from the source, or asks a script when
 * there is none, and has the window's name remembered before it asks whether that name is a
 * browser. display_title() relies on the same lookup to cut the browser's name off.
 * extract_domain() and is_distraction_app() stand apart from that path and work on their arguments
 * alone. The only state kept here is a per-thread copy of the window last judged.
 */
#include "detect/foreground.h"

#include <array>

#include "base/text.h"
#include "detect/applescript.h"
#include "detect/browser_link.h"
#include "detect/browser_names.h"

namespace zuvra {

namespace {

constexpr std::array<std::string_view, 12> kGamePathWords = {
    "steamapps",  "/steam/",    "steamlibrary", "epic games", "epicgames", "riot games",
    "riotgames",  "/games/",    "battle.net",   "gog galaxy", "ubisoft",   "rockstar games"};

constexpr std::array<std::string_view, 16> kGameNameWords = {
    "steam",      "epic games", "riot",           "battle.net", "blizzard", "valorant",
    "league of legends", "ea app", "gog galaxy", "ubisoft",  "uplay",    "rockstar games",
    "minecraft",  "roblox",     "league client",  "leagueclient"};

constexpr std::array<std::string_view, 3> kTitleSeparators = {" - ", " \u2014 ", " | "};
// Strings and not single chars, because the middle dot and the em dash take two and three bytes in
// UTF-8.
constexpr std::array<std::string_view, 5> kTrailingTitleChars = {" ", "-", "|", "\u00b7", "\u2014"};

// A plain substring search, so a word also matches inside a longer one. The words are lower case,
// so the caller must lower the text first.
template <size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (haystack.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Removes trailing separator characters, in any order and number.
std::string_view trim_title_end(std::string_view s) {
  bool cut = true;
  while (cut && !s.empty()) {
    cut = false;
    for (auto c : kTrailingTitleChars) {
      if (s.ends_with(c)) {
        s.remove_suffix(c.size());
        cut = true;
      }
    }
  }
  return s;
}

bool host_char_ok(unsigned char c) {
  // Bytes from 0x80 up are parts of non-ASCII characters in UTF-8, so hosts written in other
  // scripts pass. The parameter is unsigned because a signed char would be negative there and fail
  // this test.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '-' || c == '.' || c == '_' || c == '[' || c == ']' || c == ':';
}

ForegroundInfo from_system_events() {
  const ProcessResult r = run_osascript(std::string(kFrontProcessScript));
  if (!r.started || !r.success()) return {};
  const std::string name(trim_unicode(r.out));
  if (name.empty()) return {};
  return ForegroundInfo{.app = name, .title = name};
}

}  // namespace

ForegroundInfo foreground_info_full(ForegroundSource& source) {
  const std::optional<ActiveWindow> w = source.active_window();
  if (!w) return from_system_events();
  ForegroundInfo info;
  info.app = w->app_name.empty() ? w->title : w->app_name;
  if (!w->title.empty()) info.window_title = w->title;
  info.path = valid_utf8(w->path);
  info.pid = w->pid;
  // A browser is known by what it is; from now on its name, in whatever language, reads as that browser. Judged
  // once a window's application changes, not every pass.
  thread_local ActiveWindow judged;  // its app_name holds the name judged
  if (info.app != judged.app_name || w->path != judged.path || w->desktop_id != judged.desktop_id ||
      w->startup_wm_class != judged.startup_wm_class || w->wm_class != judged.wm_class ||
      w->wm_instance != judged.wm_instance) {
    // Must run before is_browser_app() below, which knows a translated name only once it has been
    // remembered.
    if (const auto browser = browser_of_window(*w)) remember_browser_name(info.app, *browser);
    // Stored even when no browser was recognised, so an ordinary application is not judged again
    // on each pass either.
    judged = ActiveWindow{.app_name = info.app, .path = w->path, .desktop_id = w->desktop_id,
                          .startup_wm_class = w->startup_wm_class, .wm_class = w->wm_class,
                          .wm_instance = w->wm_instance};
  }
  info.title = !w->title.empty() && is_browser_app(info.app) ? display_title(w->title, info.app) : info.app;
  return info;
}

std::string display_title(std::string_view window_title, std::string_view app) {
  for (auto sep : kTitleSeparators) {
    // Only the last occurrence of each separator is tried, which keeps separators inside the page
    // title: "Inbox - Mail - Firefox" has the tail "Firefox" and gives "Inbox - Mail".
    const size_t at = window_title.rfind(sep);
    if (at == std::string_view::npos) continue;
    if (is_browser_app(window_title.substr(at + sep.size()))) {
      const std::string_view before = window_title.substr(0, at);
      return std::string(before.empty() ? app : before);
    }
  }
  // Handles names set off in some other way. For "Docs · Chrome" with the app "Chrome", the rest
  // is "Docs ·", and trimming the dot and then the space leaves "Docs".
  const std::string ending = std::string(" ").append(app);
  if (window_title.ends_with(ending)) {
    const std::string_view rest = trim_title_end(window_title.substr(0, window_title.size() - ending.size()));
    return std::string(rest.empty() ? app : rest);
  }
  return std::string(window_title);
}

bool is_browser_app(std::string_view name) { return find_browser(name).has_value(); }

bool browser_can_park(std::string_view name) {
  const auto browser = find_browser(name);
  // Firefox and Zen are parked only through a connected extension.
  return browser && (browser->family != BrowserFamily::ReadOnly || extension_connected(name));
}

std::optional<std::string> extract_domain(std::string_view url) {
  if (url.size() < 4 || !url.starts_with("http")) return std::nullopt;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view host = url.substr(scheme_end + 3);
  host = host.substr(0, host.find("://"));
  host = host.substr(0, host.find('/'));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string out;
  if (host.starts_with('[')) {
    // An IPv6 host has colons of its own, so it is cut at the bracket: "[::1]:8080" gives "[::1]",
    // where a cut at the first colon would leave only "[".
    out = std::string(host.substr(0, host.find(']'))).append("]");
  } else {
    out = std::string(host.substr(0, host.find(':')));
  }
  if (out.size() >= 4 && out.starts_with("www.")) out.erase(0, 4);
  if (out.empty() || out.size() > 253) return std::nullopt;
  if (out.front() == '.' || out.back() == '.' || out.find("..") != std::string::npos) return std::nullopt;
  for (unsigned char c : out) {
    if (!host_char_ok(c)) return std::nullopt;
  }
  return out;
}

bool is_distraction_app(std::string_view name, std::string_view path) {
  // The name is looked at only when the path has no hit, so a game in a store's folder is found
  // whatever it is called.
  return contains_any(lower_unicode(path), kGamePathWords) || contains_any(lower_unicode(name), kGameNameWords);
}

}  // namespace zuvra
