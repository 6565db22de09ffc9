// The application's built-in configuration: identity, the one window that exists from the start (the popup), what
// each window's page may ask of the shell itself, and the self-updater's feed and key. Nothing of it is read at run
// time; it changes only with a new build.
#pragma once

#include <string_view>

#include "platform/shell.h"

namespace zuvra {

inline constexpr std::string_view kProductName = "Zuvra";
inline constexpr std::string_view kAppVersion = "0.8.4";
inline constexpr std::string_view kAppIdentifier = "app.zuvra.desktop";
inline constexpr std::string_view kAppDescription =
    "Zuvra \u2014 a passive work-session tracker that lives in the system tray";

// The popup: created hidden when the main loop is ready, before setup.
WindowOptions popup_window_options();

// The shell's own commands that a page may call over the bridge (the program's commands are open to every page).
// "events" is listening to the event stream.
enum class ShellPermission {
  AppInfo,         // application name and version
  Events,          // the event stream
  StartDragging,   // drag the calling window
  CloseWindow,     // close the calling window
  Notifications,   // desktop notifications
  ProcessExit,     // quit
  ProcessRestart,  // restart after an update
  Updater,         // check, download and install
};

// Whether the window with this label may use the permission. "break-overlay-{n}" windows share one rule; windows
// not named (toast, menu-bar highlight, tour) get nothing.
bool window_may(std::string_view label, ShellPermission permission);

struct UpdaterConfig {
  std::string_view endpoint;  // the release feed, a JSON document over HTTPS
  std::string_view pubkey;    // Base64 of a minisign public-key file; downloads must verify against it
};
UpdaterConfig updater_config();

// A window that floats above the others without taking focus, a frame, a shadow or a taskbar entry (toasts and
// the menu-bar highlight).
void make_passive_overlay(WindowOptions& w);

}  // namespace zuvra
