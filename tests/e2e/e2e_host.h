// What each end-to-end test host adds to the test host: its own commands, states and services.
#pragma once

#include "app/app.h"
#include "app/dispatcher.h"

namespace zuvra {

// Defined once per host (see tests/e2e/CMakeLists.txt); runs before the bridge starts serving.
void e2e_register(App& app, Dispatcher& commands);

}  // namespace zuvra
