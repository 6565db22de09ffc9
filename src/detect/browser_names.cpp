#include "detect/browser_names.h"

#include <array>
#include <span>

#include "base/text.h"

namespace zuvra {

namespace {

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

bool row_matches(const BrowserRow& row, std::string_view lower) {
  for (const std::string_view name : row.names) {
    if (lower == name) return true;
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
  const std::string lower = lower_unicode(trim_unicode(app_name));
  for (const auto& row : kBrowsers) {
    if (row_matches(row, lower)) return row.browser;
  }
  return std::nullopt;
}

}  // namespace zuvra
