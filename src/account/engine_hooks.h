// What the account code needs of the session engine, filled in by the engine at start-up. Until it is, signing out
// ends no session.
#pragma once

#include <functional>
#include <string_view>

#include "app/app.h"

namespace zuvra {

struct SessionEngineHooks {
  // Ends the running session with the given reason ("sign-out" here): publishes the end, closes its events and
  // row, and restores parked tabs. Takes the tracker and storage locks itself; the caller holds no shared lock.
  std::function<void(App&, std::string_view ended_by)> do_end_session;
};

}  // namespace zuvra
