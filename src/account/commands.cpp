#include "account/commands.h"

#include "account/sign_in.h"

namespace zuvra {

void register_account_commands(Dispatcher& dispatcher) {
  dispatcher.add("start_oauth", [](CommandCall& c) {
    const std::string provider = c.arg<std::string>("provider");
    if (auto error = start_oauth(c.app, provider)) throw CommandRejected(*error);
    return ordered_json(nullptr);
  });
}

}  // namespace zuvra
