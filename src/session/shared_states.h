// The shared states of the session model, each behind its own named lock in the application's registry. Whoever
// finds a lock poisoned stops with its name.
#pragma once

#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

class App;

inline constexpr char kTrackerLock[] = "tracker lock";
inline constexpr char kStorageLock[] = "storage lock";
inline constexpr char kSettingsLock[] = "settings lock";
inline constexpr char kAnchorLock[] = "anchor lock";

// Registers the Tracker, Storage and AppSettings states on the App (the account state and the popup anchor are
// registered by their own code).
void register_session_states(App& app, Storage storage, AppSettings settings, Tracker tracker = Tracker{});

}  // namespace zuvra
