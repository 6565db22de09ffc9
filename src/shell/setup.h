// Start-up's one pass on the main thread, once the main loop is ready and the popup window exists: the data
// directory and the log, the database, the settings, the stored sign-in, the shared states, the tray, the popup's
// look, the hotkey, onboarding or the popup, and the background threads.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>

#include "platform/desktop_sources.h"
#include "platform/global_shortcuts.h"
#include "platform/shell.h"
#include "app/app.h"

namespace zuvra {

// Start-up cannot go on: no data directory, no tray icon, or a routine left empty.
class SetupFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SetupConfig {
  Shortcut hotkey;
  // The detection loop's sources, made on the main thread and handed to the loop's thread.
  std::function<DesktopSources()> desktop_sources = make_desktop_sources;
};

// The window that welcomes a user who has not finished onboarding.
WindowOptions onboarding_window_options();

// Runs the setup with the application's Routines service. Throws SetupFailed, or std::runtime_error for what stops
// the program ("failed to open SQLite: ...", "failed to spawn thread").
void setup_app(App& app, const SetupConfig& config);

// At exit, after the close-out: merges the write-ahead logs of the program's database and of its own backend into
// their files and closes the program's database.
void close_databases(App& app);

// Delay before the popup first shows itself.
inline constexpr std::chrono::nanoseconds kFirstPopupDelay{700'000'000};

}  // namespace zuvra
