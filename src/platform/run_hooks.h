// What a shell's main loop runs besides posted tasks: the windows of the built-in configuration, the setup, and the
// events of the loop's life.
#pragma once

#include <functional>
#include <vector>

#include "platform/shell.h"

namespace zuvra {

enum class RunEvent { Ready, ExitRequested, Exit };

struct RunHooks {
  std::vector<WindowOptions> windows;     // created when the loop is ready, before setup
  std::function<void()> setup;            // runs on the main thread before the first task
  std::function<void(RunEvent)> on_event;  // Ready after setup; ExitRequested and Exit when the loop ends
};

}  // namespace zuvra
