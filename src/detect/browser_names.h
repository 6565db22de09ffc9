// The browsers the program knows, recognised by their whole application name.
#pragma once

#include <optional>
#include <string_view>

namespace zuvra {

enum class BrowserFamily {
  Chromium,  // speaks the Chromium family's tab and window-mode scripts
  Arc,       // the Chromium tab script, its own private-window test
  Safari,    // its own scripts
  ReadOnly,  // read through the accessibility tree only; its tabs are never parked (Firefox, Zen)
};

struct KnownBrowser {
  std::string_view script_name;  // the name its scripts address; for ReadOnly browsers the display name
  BrowserFamily family;
};

// The browser an application name belongs to: the name equals one of the browser's names, ignoring case, or one
// of them followed by a space and one of that browser's own channels ("Google Chrome Canary", "Firefox Developer
// Edition", "Brave Browser Nightly"). A name that merely contains a browser's name is none ("Research Notes",
// "Operations Dashboard").
std::optional<KnownBrowser> find_browser(std::string_view app_name);

}  // namespace zuvra
