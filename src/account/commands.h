// The account commands the pages invoke.
#pragma once

#include "app/dispatcher.h"

namespace zuvra {

// Registers start_oauth {provider}, sign_out, get_account, get_marketing_opt_in, set_marketing_opt_in {optIn},
// record_marketing_opt_in {optIn} and ack_marketing_prompt.
void register_account_commands(Dispatcher& dispatcher);

}  // namespace zuvra
