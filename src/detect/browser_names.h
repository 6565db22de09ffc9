// The browsers the program knows, recognised by their whole application name.
#pragma once

#include <optional>
#include <string_view>

#include "platform/foreground_source.h"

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
// Also every name remember_browser_name() was given.
std::optional<KnownBrowser> find_browser(std::string_view app_name);

// The browser a window belongs to, judged by what its application is and never by its translated name: the
// desktop entry's file id, its StartupWMClass, the window's WM_CLASS class and instance, then the executable's
// file name, each compared whole (ignoring case) with the ids, classes and programs the browsers ship with.
std::optional<KnownBrowser> browser_of_window(const ActiveWindow& window);

// The browser whose program this is, by the executable's file name ("chromium", "firefox-esr", "msedge").
std::optional<KnownBrowser> browser_of_program(std::string_view exe_file_name);

// Notes that a browser goes by this name on this desktop ("Navigateur Web Chromium", "Brave Web Browser"), so the
// name reads as that browser wherever the program meets it. A bounded set; the first names stay.
void remember_browser_name(std::string_view app_name, const KnownBrowser& browser);

}  // namespace zuvra
