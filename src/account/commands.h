// The account commands the pages invoke.
#pragma once

#include "shell/dispatcher.h"

namespace zuvra {

// Registers `start_oauth` {provider}. (`get_account` needs the settings record and is registered with it.)
void register_account_commands(Dispatcher& dispatcher);

}  // namespace zuvra
