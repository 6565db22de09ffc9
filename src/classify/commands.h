// The classification commands the pages call.
#pragma once

#include "app/dispatcher.h"

namespace zuvra {

// get_builtin_classification (the built-in work and distraction sites), the AI commands (ai_commands.h), the
// application catalogue's (app_catalogue.h) and the work lists' (work_lists.h).
void register_classify_commands(Dispatcher& dispatcher);

}  // namespace zuvra
