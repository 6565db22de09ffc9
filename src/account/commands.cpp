/*
 * Binds the page-facing account commands to the account functions. Each handler reads its
 * arguments from the call, runs one function and answers with JSON: a value for the getters, null
 * for the actions. A failure reaches the page only where the handler throws or passes the outcome
 * to reject_unless_saved.
 */
#include "account/commands.h"

#include "account/account_state.h"
#include "account/backend.h"
#include "account/opt_ins.h"
#include "account/refresh.h"
#include "account/sign_in.h"
#include "session/settings.h"

namespace zuvra {

void register_account_commands(Dispatcher& dispatcher) {
  dispatcher.add("start_oauth", [](CommandCall& c) {
    const std::string provider = c.arg<std::string>("provider");
    if (auto error = start_oauth(c.app, provider)) throw CommandRejected(*error);
    return ordered_json(nullptr);
  });
  dispatcher.add("sign_out", [](CommandCall& c) {
    sign_out(c.app);
    return ordered_json(nullptr);
  });
  dispatcher.add("get_account", [](CommandCall& c) {
    // The switches are copied out first, so get_account runs after the settings access has ended.
    // An unset ai_classification counts as on.
    const AiSwitches switches = c.state<AppSettings>("settings").with([](const AppSettings& s) {
      return AiSwitches{s.ai_classification.value_or(true), s.ai_override_builtin};
    });
    return get_account(c.app, switches).to_json();
  });
  // "embedded" while the backend run in process signs in the user of this computer; "hosted" otherwise.
  dispatcher.add("get_backend_kind", [](CommandCall&) {
    return ordered_json(embedded_backend_in_use() ? "embedded" : "hosted");
  });
  dispatcher.add("get_marketing_opt_in", [](CommandCall& c) { return ordered_json(get_marketing_opt_in(c.app)); });
  dispatcher.add("set_marketing_opt_in", [](CommandCall& c) {
    // Signed out, the call returns success without sending, so the page gets null. A failed send
    // is wrapped as a storage-style error with code 0 to share the not-saved rejection.
    if (const AuthStatus sent = set_marketing_opt_in(c.app, c.arg<bool>("optIn")); !sent.ok()) {
      reject_unless_saved(Outcome::not_saved("the choice", DbError{0, sent.error().text()}));
    }
    return ordered_json(nullptr);
  });
  dispatcher.add("record_marketing_opt_in", [](CommandCall& c) {
    record_marketing_opt_in(c.app, c.arg<bool>("optIn"));
    return ordered_json(nullptr);
  });
  dispatcher.add("ack_marketing_prompt", [](CommandCall& c) {
    reject_unless_saved(ack_marketing_prompt(c.app));
    return ordered_json(nullptr);
  });
}

}  // namespace zuvra
