// The active tab of the browser in front: its address and title through AppleScript for the scriptable browsers,
// its address through the accessibility tree for Firefox and Zen; private windows; and the browser for which the
// system refused automation, so the popup can ask the user to allow it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"

namespace zuvra {

struct TabInfo {
  std::optional<std::string> url;    // trimmed; absent when no address was read
  std::optional<std::string> title;  // trimmed; absent when not read (always on the accessibility route)

  bool operator==(const TabInfo&) const = default;
};

// The name under which AppleScript addresses the browser ("Google Chrome", "Safari"...), or nothing.
std::optional<std::string> script_app_name(std::string_view app_name);

// Reads the active tab of the named browser: from its extension when one is connected (the browser process `pid`
// or, failing that, the same browser by name), else through the scripting host; `pid` also serves the
// accessibility route.
TabInfo browser_tab_info(std::string_view app_name, uint32_t pid, AccessibilitySource& accessibility);

// Whether the browser's front window is private (incognito). Safari's never reads as private through the
// scripting host; with a connected extension, a window it reports private or may not see is private.
bool browser_is_private(std::string_view app_name, uint32_t pid = 0);

// The browser for which automation was most recently refused, if it still is.
std::optional<std::string> automation_denied();
void set_automation_denied(const std::optional<std::string>& script_name);

// The active-tab addresses of the running browsers, at most one each: the scriptable ones in a fixed order, then
// those of the connected extensions.
std::vector<std::string> open_browser_active_urls();

// The address-field walk: the first address in a text field of the application's tree, looking at most four
// levels deep and never into page content or scroll areas.
std::optional<std::string> ax_url_for_pid(AccessibilitySource& accessibility, uint32_t pid);
std::optional<std::string> find_url(const AxElementPtr& element, uint8_t depth);
std::optional<AxValue> get_attr(const AxElementPtr& element, std::string_view name);
// The value as text when it is text of at most 4,095 bytes (invalid UTF-8 replaced).
std::optional<std::string> read_str(const std::optional<AxValue>& value);

}  // namespace zuvra
