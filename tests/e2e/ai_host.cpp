// The AI commands' host: a database in the host's folder, default settings, the classify commands, and a fake
// backend started inside the host, with a few test commands:
//   e2e_sign_in                      -> null; the backend's default user signed in with fresh tokens
//   e2e_seed_ai_cache {domain, label} -> null; a verdict stored in the cache
//   e2e_setting {key}                -> the settings row, or null
//   e2e_backend_share                -> the user's share_classifications on the backend, or null
#include <cstdlib>
#include <stdexcept>

#include "account/account_state.h"
#include "classify/commands.h"
#include "e2e_host.h"
#include "fake_backend.h"
#include "session/shared_states.h"

namespace zuvra {

void e2e_register(App& app, Dispatcher& commands) {
  // Lives as long as the process; the host's exit ends its threads.
  auto* backend = new testing::FakeBackend();
  setenv("SUPABASE_URL", backend->url().c_str(), 1);
  setenv("SUPABASE_ANON_KEY", backend->key().c_str(), 1);

  auto opened = Storage::open(app.data_dir() / "zuvra.db");
  if (!opened) throw std::runtime_error(opened.error().message);
  register_session_states(app, std::move(opened).value(), AppSettings::defaults());
  app.manage<AccountState>(kAccountLockName);
  register_classify_commands(commands);

  commands.add("e2e_sign_in", [backend](CommandCall& c) {
    const testing::FakeUser user = backend->default_user();
    const testing::FakeTokens t = backend->issue_tokens(user);
    c.app.state<AccountState>().with(
        [&](AccountState& a) { a = AccountState{true, user.email, t.access_token, t.refresh_token}; });
    return ordered_json(nullptr);
  });
  commands.add("e2e_seed_ai_cache", [](CommandCall& c) {
    const auto domain = c.arg<std::string>("domain");
    const auto label = c.arg<std::string>("label");
    c.state<Storage>("storage").with([&](Storage& s) { s.upsert_ai_classification(domain, label, "ai", 4); });
    return ordered_json(nullptr);
  });
  commands.add("e2e_setting", [](CommandCall& c) {
    const auto key = c.arg<std::string>("key");
    const auto value = c.state<Storage>("storage").with([&](Storage& s) { return s.get_setting(key); });
    return value.ok() && value.value() ? ordered_json(*value.value()) : ordered_json(nullptr);
  });
  commands.add("e2e_backend_share", [backend](CommandCall&) {
    const json row = backend->user_settings(backend->default_user().id);
    return row.is_object() && row.contains("share_classifications") ? ordered_json(row["share_classifications"])
                                                                    : ordered_json(nullptr);
  });
}

}  // namespace zuvra
