/*
 * Supplies the shell's fixed settings: the popup's window options, the rule for which window label
 * may use which shell permission, the updater's feed and key, and the options of a passive
 * overlay. The functions keep no state, and a permission is decided from the label alone.
 */
#include "shell/app_config.h"

namespace zuvra {

WindowOptions popup_window_options() {
  WindowOptions w;
  w.label = "popup";
  w.page = "index.html";
  w.title = "Zuvra";
  w.width = 160;  // the collapsed pill
  w.height = 28;
  w.visible = false;
  w.focused = false;
  w.focusable = true;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = true;
  w.shadow = true;
  w.skip_taskbar = true;
  return w;
}

namespace {

// The size test asks for something after the prefix: "break-overlay-0" matches, the bare
// "break-overlay-" does not.
bool is_break_overlay(std::string_view label) {
  constexpr std::string_view prefix = "break-overlay-";
  return label.size() > prefix.size() && label.starts_with(prefix);
}

}  // namespace

bool window_may(std::string_view label, ShellPermission permission) {
  const bool popup = label == "popup";
  const bool onboarding = label == "onboarding";
  const bool core = popup || onboarding || is_break_overlay(label);
  // Having no default lets a compiler warn about a permission added without a case; a value that
  // matches none is refused below.
  switch (permission) {
    case ShellPermission::AppInfo:
    case ShellPermission::Events:
      return core;
    case ShellPermission::CloseWindow:
      return onboarding;
    case ShellPermission::StartDragging:
    case ShellPermission::Notifications:
    case ShellPermission::ProcessExit:
    case ShellPermission::ProcessRestart:
    case ShellPermission::Updater:
      return popup;
  }
  return false;
}

UpdaterConfig updater_config() {
  return {
      "https://updates.zuvra.app/desktop/releases/latest/download/latest.json",
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDc5NTIyMzVDNzE4RjA5M0QKUldROUNZOXhYQ05TZVNvQ01IVGdCZVZC"
      "UWl1Z1IvY0UxOUlvNHowMDhzdjVxeWNFdE5PQUMvWjcK",
  };
}

// Changes only these fields; label, page, size and visibility remain as the caller set them.
void make_passive_overlay(WindowOptions& w) {
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.focused = false;
  w.focusable = false;
  w.resizable = false;
  w.shadow = false;
  w.skip_taskbar = true;
}

}  // namespace zuvra
