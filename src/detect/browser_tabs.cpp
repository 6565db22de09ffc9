/*
 * Reads a browser's active tab and private state by the first route that applies: its extension,
 * then AppleScript through osascript, or the accessibility tree for ReadOnly browsers.
 * browser_tab_info() does not try another route when the chosen one yields nothing, so callers
 * must cope with an empty TabInfo. Its script runs also maintain one shared record, the browser
 * whose automation was refused, which automation_denied() reads back. open_browser_active_urls()
 * instead asks a fixed list of browsers in turn and adds what the extensions report.
 */
#include "detect/browser_tabs.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "detect/applescript.h"
#include "detect/browser_link.h"
#include "detect/browser_names.h"

namespace zuvra {

namespace {

// The browsers whose active tab is listed when an enforced break starts.
constexpr std::array<std::string_view, 7> kBrowserUrlTable = {
    "Google Chrome", "Brave Browser", "Microsoft Edge", "Arc", "Vivaldi", "Opera", "Safari"};

// What osascript prints for AppleScript's empty value; without a test for it, these words would
// pass as an address or a title.
constexpr std::string_view kMissingValue = "missing value";

Guarded<std::optional<std::string>>& denied_state() {
  static Guarded<std::optional<std::string>> state("automation denied lock");
  return state;
}

std::optional<std::string> tab_field(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty() || t == kMissingValue) return std::nullopt;
  return std::string(t);
}

bool denied_by_system(const std::string& err) {
  // Either sign is enough, so the number still matches when the message is worded in another
  // language.
  return err.find("-1743") != std::string::npos || err.find("Not authorized to send Apple events") != std::string::npos;
}

}  // namespace

std::optional<std::string> script_app_name(std::string_view app_name) {
  const auto browser = find_browser(app_name);
  if (!browser || browser->family == BrowserFamily::ReadOnly) return std::nullopt;
  return std::string(browser->script_name);
}

TabInfo browser_tab_info(std::string_view app_name, uint32_t pid, AccessibilitySource& accessibility) {
  if (const std::optional<ExtensionView> view = extension_view(app_name, pid)) {
    TabInfo tab;
    // A private window, or a view without a tab, ends in an empty TabInfo instead of a try through
    // scripting, so a private window's address does not leave this function by another route.
    if (view->tab && !view->private_window) {
      if (!view->tab->url.empty()) tab.url = view->tab->url;
      if (!view->tab->title.empty()) tab.title = view->tab->title;
    }
    return tab;
  }
  const auto browser = find_browser(app_name);
  if (!browser) return {};
  if (browser->family == BrowserFamily::ReadOnly) {
    TabInfo tab{.url = ax_url_for_pid(accessibility, pid)};
    if (!tab.url) note_browser_without_extension(app_name);
    return tab;
  }
  const std::optional<std::string> script_name = std::string(browser->script_name);
  const std::string script =
      *script_name == "Safari" ? std::string(kSafariTabScript) : chromium_tab_script(*script_name);
  const ProcessResult r = run_osascript(script);
  if (!r.started) {
    // No scripting host either (the rule on Linux): only the extension could read this browser.
    note_browser_without_extension(app_name);
    return {};
  }
  if (!r.success()) {
    // Only a refusal is recorded. A script that fails for another reason leaves the earlier record
    // as it was.
    if (denied_by_system(r.err)) set_automation_denied(script_name);
    return {};
  }
  // There is a single slot, so one successful run clears it whichever browser it named.
  set_automation_denied(std::nullopt);
  const std::string_view out = trim_unicode(r.out);
  if (out.empty() || out == kMissingValue) return {};
  // The first line is the address and the rest is the title. Without a line break nl is npos,
  // substr() takes the whole output as the address, and the title stays absent.
  const size_t nl = out.find('\n');
  TabInfo tab{.url = tab_field(out.substr(0, nl))};
  if (nl != std::string_view::npos) tab.title = tab_field(out.substr(nl + 1));
  return tab;
}

bool browser_is_private(std::string_view app_name, uint32_t pid) {
  if (const std::optional<ExtensionView> view = extension_view(app_name, pid)) return view->private_window;
  const auto browser = find_browser(app_name);
  if (!browser) return false;
  if (browser->family == BrowserFamily::Chromium) {
    const ProcessResult r = run_osascript(window_mode_script(browser->script_name));
    // A script that fails counts as not private, so false also covers "could not tell".
    return r.success() && lower_unicode(trim_unicode(r.out)).find("incognito") != std::string::npos;
  }
  if (browser->family == BrowserFamily::Arc) {
    const ProcessResult r = run_osascript(std::string(kArcIncognitoScript));
    return r.success() && lower_unicode(trim_unicode(r.out)) == "true";
  }
  return false;
}

std::optional<std::string> automation_denied() {
  try {
    // The lambda returns a copy, so the caller holds no reference into the guarded value once the
    // lock is released.
    return denied_state().with([](const std::optional<std::string>& v) { return v; });
  } catch (const PoisonedLock&) {
    return std::nullopt;
  }
}

void set_automation_denied(const std::optional<std::string>& script_name) {
  try {
    denied_state().with([&](std::optional<std::string>& stored) {
      // Runs after each successful tab script, so this test keeps the log to real changes of
      // state.
      if (stored == script_name) return;
      if (!script_name) {
        log_ts("automation permission is working again");
      } else {
        log_ts("automation denied for {}", *script_name);
      }
      stored = script_name;
    });
  } catch (const PoisonedLock&) {
  }
}

std::vector<std::string> open_browser_active_urls() {
  std::vector<std::string> urls;
  for (const std::string_view name : kBrowserUrlTable) {
    const ProcessResult running = run_osascript(running_script(name));
    // AppleScript can start an application that a script addresses, so the running test comes
    // first; without it, building this list could open closed browsers.
    if (!running.started || trim_unicode(running.out) != "true") continue;
    const ProcessResult r =
        run_osascript(name == "Safari" ? std::string(kSafariActiveUrlScript) : active_url_script(name));
    if (!r.started || !r.success()) continue;
    const std::string_view url = trim_unicode(r.out);
    // Only web addresses are kept; a settings or start page with another scheme is dropped.
    if (url.size() > 3 && url != kMissingValue && url.starts_with("http")) urls.emplace_back(url);
  }
  for (std::string& url : extension_active_urls()) {
    // A browser read by script may have its extension connected too; comparing the exact text
    // keeps that address from being added again.
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
  return urls;
}

std::optional<std::string> ax_url_for_pid(AccessibilitySource& accessibility, uint32_t pid) {
  const AxElementPtr app = accessibility.application(pid);
  if (!app) return std::nullopt;
  // The application element itself uses up depth 4; its children run at 3, the next levels at 2
  // and 1, and at 0 the walk stops.
  return find_url(app, 4);
}

std::optional<std::string> find_url(const AxElementPtr& element, uint8_t depth) {
  if (!element || depth == 0) return std::nullopt;
  const std::optional<std::string> role = read_str(get_attr(element, "AXRole"));
  // Cutting the branch here keeps a text field inside a web page from being taken for the address
  // field, and spares a walk through large pages.
  if (role == "AXWebArea" || role == "AXScrollArea") return std::nullopt;
  if (role == "AXTextField") {
    std::optional<std::string> text = read_str(get_attr(element, "AXValue"));
    if (text && (text->starts_with("http://") || text->starts_with("https://") || text->starts_with("about:") ||
                 text->starts_with("moz-extension://"))) {
      return text;
    }
    // Ends this branch only: the caller's loop goes on with the next sibling, so a search box
    // ahead of the address field does no harm.
    return std::nullopt;
  }
  const std::optional<AxValue> children = get_attr(element, "AXChildren");
  if (!children) return std::nullopt;
  const auto* list = std::get_if<std::vector<AxElementPtr>>(&*children);
  if (list == nullptr) return std::nullopt;
  for (const AxElementPtr& child : *list) {
    if (auto url = find_url(child, static_cast<uint8_t>(depth - 1))) return url;
  }
  return std::nullopt;
}

std::optional<AxValue> get_attr(const AxElementPtr& element, std::string_view name) {
  if (!element) return std::nullopt;
  return element->attribute(name);
}

std::optional<std::string> read_str(const std::optional<AxValue>& value) {
  if (!value) return std::nullopt;
  const auto* text = std::get_if<std::string>(&*value);
  if (text == nullptr) return std::nullopt;
  // The text goes through a fixed 4,096-byte buffer with its terminating zero: longer text does not fit.
  std::string valid = valid_utf8(*text);
  // The length is tested before the cut at a zero byte, so long text is refused even when a zero
  // comes early in it.
  if (valid.size() > 4095) return std::nullopt;
  // find() gives npos when there is no zero byte, and min() then keeps the whole text.
  valid.resize(std::min(valid.size(), valid.find('\0')));
  return valid;
}

}  // namespace zuvra
