/*
 * Works out which browser an application is, by two routes over fixed tables. The name route
 * lowers and trims a displayed name and compares it with kBrowsers, then with names learned at run
 * time. The identity route compares ids, window classes and executable names with kIdentities and
 * turns a hit into a kBrowsers row through its script_name. remember_browser_name() joins the two:
 * a caller that recognised a window by identity stores its displayed name, and find_browser() can
 * find it from then on. The learned names are the only state that changes here, and a mutex guards
 * them.
 */
#include "detect/browser_names.h"

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <span>

#include "base/text.h"

namespace zuvra {

namespace {

// One browser with the names and channel suffixes it answers to. The spans only point at the
// constexpr arrays below, so an array used here needs static storage. row_matches() compares
// exactly, so an entry with a capital letter would never match.
struct BrowserRow {
  KnownBrowser browser;
  std::span<const std::string_view> names;     // lower case
  std::span<const std::string_view> channels;  // lower case
};

constexpr std::string_view kChromeNames[] = {"google chrome", "chrome", "google-chrome"};
constexpr std::string_view kChromeChannels[] = {"beta", "dev", "canary", "unstable"};
constexpr std::string_view kChromiumNames[] = {"chromium", "chromium-browser", "chromium web browser"};
constexpr std::string_view kBraveNames[] = {"brave browser", "brave", "brave-browser"};
constexpr std::string_view kBraveChannels[] = {"beta", "nightly", "dev"};
// Edge writes a zero-width space into the name in its window titles.
constexpr std::string_view kEdgeNames[] = {"microsoft edge", "edge", "microsoft-edge", "microsoft\u200b edge", "msedge"};
constexpr std::string_view kEdgeChannels[] = {"beta", "dev", "canary"};
constexpr std::string_view kOperaGxNames[] = {"opera gx"};
constexpr std::string_view kOperaNames[] = {"opera"};
constexpr std::string_view kOperaChannels[] = {"beta", "developer"};
constexpr std::string_view kArcNames[] = {"arc"};
constexpr std::string_view kVivaldiNames[] = {"vivaldi", "vivaldi-stable", "vivaldi-bin"};
constexpr std::string_view kVivaldiChannels[] = {"snapshot"};
constexpr std::string_view kSafariNames[] = {"safari"};
constexpr std::string_view kSafariChannels[] = {"technology preview"};
constexpr std::string_view kFirefoxNames[] = {"firefox", "mozilla firefox", "firefox-esr"};
constexpr std::string_view kFirefoxChannels[] = {"esr", "beta", "developer edition", "nightly"};
constexpr std::string_view kZenNames[] = {"zen", "zen browser"};
constexpr std::string_view kZenChannels[] = {"twilight"};
constexpr std::span<const std::string_view> kNone;

// script_name is the key that kIdentities joins on, compared case-sensitively, so a spelling
// changed here must change there too. The size is written out: one row too many does not compile,
// while one too few leaves a blank row whose empty name list matches nothing.
const std::array<BrowserRow, 11> kBrowsers = {{
    {{"Google Chrome", BrowserFamily::Chromium}, kChromeNames, kChromeChannels},
    {{"Chromium", BrowserFamily::Chromium}, kChromiumNames, kNone},
    {{"Brave Browser", BrowserFamily::Chromium}, kBraveNames, kBraveChannels},
    {{"Microsoft Edge", BrowserFamily::Chromium}, kEdgeNames, kEdgeChannels},
    {{"Opera GX", BrowserFamily::Chromium}, kOperaGxNames, kNone},
    {{"Opera", BrowserFamily::Chromium}, kOperaNames, kOperaChannels},
    {{"Arc", BrowserFamily::Arc}, kArcNames, kNone},
    {{"Vivaldi", BrowserFamily::Chromium}, kVivaldiNames, kVivaldiChannels},
    {{"Safari", BrowserFamily::Safari}, kSafariNames, kSafariChannels},
    {{"Firefox", BrowserFamily::ReadOnly}, kFirefoxNames, kFirefoxChannels},
    {{"Zen", BrowserFamily::ReadOnly}, kZenNames, kZenChannels},
}};

// What each browser's desktop entries, windows and programs are called on Linux (lower case): package and
// desktop file ids (Flatpak's reverse-domain and Snap's "name_app" ids too), window classes and instances, and
// executable file names.
struct IdentityRow {
  std::string_view browser;  // script_name of its row in kBrowsers
  std::span<const std::string_view> ids;
};
constexpr std::string_view kChromeIds[] = {"google-chrome", "google-chrome-stable", "google-chrome-beta",
                                           "google-chrome-unstable", "google-chrome-canary", "com.google.chrome",
                                           "chrome"};
constexpr std::string_view kChromiumIds[] = {"chromium", "chromium-browser", "chromium-freeworld",
                                             "org.chromium.chromium", "chromium_chromium", "ungoogled-chromium",
                                             "io.github.ungoogled_software.ungoogled_chromium"};
constexpr std::string_view kBraveIds[] = {"brave-browser", "brave-browser-stable", "brave-browser-beta",
                                          "brave-browser-nightly", "brave", "com.brave.browser", "brave_brave"};
constexpr std::string_view kEdgeIds[] = {"microsoft-edge", "microsoft-edge-stable", "microsoft-edge-beta",
                                         "microsoft-edge-dev", "msedge", "com.microsoft.edge"};
constexpr std::string_view kOperaIds[] = {"opera", "opera-beta", "opera-developer", "com.opera.opera", "opera_opera"};
constexpr std::string_view kVivaldiIds[] = {"vivaldi", "vivaldi-stable", "vivaldi-snapshot", "vivaldi-bin",
                                            "com.vivaldi.vivaldi", "vivaldi_vivaldi"};
constexpr std::string_view kFirefoxIds[] = {"firefox", "firefox-esr", "firefox-bin", "firefox-developer-edition",
                                            "firefox-nightly", "firefox-beta", "org.mozilla.firefox",
                                            "firefox_firefox", "firefox-esr_firefox-esr"};
constexpr std::string_view kZenIds[] = {"zen", "zen-bin", "zen-browser", "app.zen_browser.zen"};

// Opera GX, Arc and Safari have no row here, so the identity route never returns them;
// find_browser() still knows them by name.
const std::array<IdentityRow, 8> kIdentities = {{
    {"Google Chrome", kChromeIds},
    {"Chromium", kChromiumIds},
    {"Brave Browser", kBraveIds},
    {"Microsoft Edge", kEdgeIds},
    {"Opera", kOperaIds},
    {"Vivaldi", kVivaldiIds},
    {"Firefox", kFirefoxIds},
    {"Zen", kZenIds},
}};

// Bounds both the memory and the linear search that find_browser() makes under the lock.
constexpr size_t kMaxRememberedNames = 64;

// Names learned while running, shared by the threads that look names up or add them. Each stored
// KnownBrowser holds a string_view, so the script_name handed in must stay valid as long as the
// entry does; those returned by the lookups here point at string literals.
struct Remembered {
  std::mutex mutex;  // a leaf lock
  std::vector<std::pair<std::string, KnownBrowser>> names;  // lower-cased, trimmed name -> browser
};

// A function-local static is built on first use, and exactly once even when two threads arrive
// together.
Remembered& remembered() {
  static Remembered r;
  return r;
}

std::optional<KnownBrowser> by_script_name(std::string_view script_name) {
  for (const auto& row : kBrowsers) {
    if (row.browser.script_name == script_name) return row.browser;
  }
  return std::nullopt;
}

std::optional<KnownBrowser> by_identity(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const IdentityRow& row : kIdentities) {
    for (const std::string_view id : row.ids) {
      // Compared whole: "Google-chrome" equals "google-chrome", while "google-chrome-helper"
      // equals no id. The kBrowsers row then supplies the family, which the identity table does
      // not hold.
      if (iequals_ascii(text, id)) return by_script_name(row.browser);
    }
  }
  return std::nullopt;
}

bool row_matches(const BrowserRow& row, std::string_view lower) {
  for (const std::string_view name : row.names) {
    if (lower == name) return true;
    // The size test must precede the index: it ensures there is a character after the name and at
    // least one more for the channel. "google chrome canary" has 20 characters and the name 13, so
    // index 13 is the space and the channel is "canary". "operations dashboard" starts with
    // "opera" but has a "t" at index 5 and is passed over.
    if (!lower.starts_with(name) || lower.size() < name.size() + 2 || lower[name.size()] != ' ') continue;
    const std::string_view channel = lower.substr(name.size() + 1);
    for (const std::string_view c : row.channels) {
      if (channel == c) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<KnownBrowser> find_browser(std::string_view app_name) {
  // remember_browser_name() prepares its names in the same way; if the two ever differ, learned
  // names stop matching.
  const std::string lower = lower_unicode(trim_unicode(app_name));
  for (const auto& row : kBrowsers) {
    if (row_matches(row, lower)) return row.browser;
  }
  if (lower.empty()) return std::nullopt;
  // The lock is taken only when the fixed tables have no answer, so a learned name can never
  // override a built-in one.
  Remembered& r = remembered();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& [name, browser] : r.names) {
    if (name == lower) return browser;
  }
  return std::nullopt;
}

std::optional<KnownBrowser> browser_of_window(const ActiveWindow& window) {
  for (const std::string* text : {&window.desktop_id, &window.startup_wm_class, &window.wm_class, &window.wm_instance}) {
    if (auto b = by_identity(*text)) return b;
  }
  const size_t slash = window.path.rfind('/');
  // A path without a slash is used whole, and one ending in a slash gives empty text, which
  // matches nothing. The temporary string lives to the end of this statement, and the result
  // refers to the tables, not to it.
  return browser_of_program(slash == std::string::npos ? window.path : window.path.substr(slash + 1));
}

std::optional<KnownBrowser> browser_of_program(std::string_view exe_file_name) { return by_identity(exe_file_name); }

void remember_browser_name(std::string_view app_name, const KnownBrowser& browser) {
  std::string lower = lower_unicode(trim_unicode(app_name));
  if (lower.empty()) return;
  Remembered& r = remembered();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& [name, known] : r.names) {
    // The first browser noted for a name keeps it, even if a later call names another one.
    if (name == lower) return;
  }
  // Once the list is full, new names are dropped without a sign to the caller; nothing is evicted.
  if (r.names.size() < kMaxRememberedNames) r.names.emplace_back(std::move(lower), browser);
}

}  // namespace zuvra
