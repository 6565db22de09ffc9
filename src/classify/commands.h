// The classification commands the pages call.
#pragma once

#include "app/dispatcher.h"

namespace zuvra {

// get_builtin_classification (the built-in work and distraction sites) and the AI commands (ai_commands.h).
void register_classify_commands(Dispatcher& dispatcher);

}  // namespace zuvra
