/*
 * Moves the session's three objects into the App under their lock names; other code reaches them
 * through state<T>().
 */
#include "session/shared_states.h"

#include "app/app.h"

namespace zuvra {

void register_session_states(App& app, Storage storage, AppSettings settings, Tracker tracker) {
  app.manage<Tracker>(kTrackerLock, std::move(tracker));
  app.manage<Storage>(kStorageLock, std::move(storage));
  app.manage<AppSettings>(kSettingsLock, std::move(settings));
}

}  // namespace zuvra
