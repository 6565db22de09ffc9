// The account test's host: the account commands on real shared states, against a fake backend started inside the
// host, with a few commands that play the backend's and the session engine's part.
//   e2e_sign_in                  -> null; the backend's default user signed in with fresh tokens
//   e2e_set_backend_opt_in {optIn} -> null; the user's row of the mailing list
//   e2e_requests {method, prefix}   -> [{path, body, authorization}] sent to the backend under that path
//   e2e_setting {key}            -> the settings row, or null
//   e2e_stored_session           -> whether the secret store holds a session
//   e2e_start_session            -> null; the tracker shows a running session
//   e2e_ended_by                 -> the reasons the session engine was asked to end a session with
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "account/account_state.h"
#include "account/commands.h"
#include "account/engine_hooks.h"
#include "e2e_host.h"
#include "fake_backend.h"
#include "platform/secret_store.h"
#include "session/shared_states.h"

namespace zuvra {

void e2e_register(App& app, Dispatcher& commands) {
  // Lives as long as the process; the host's exit ends its threads.
  auto* backend = new testing::FakeBackend();
  setenv("SUPABASE_URL", backend->url().c_str(), 1);
  setenv("SUPABASE_ANON_KEY", backend->key().c_str(), 1);

  auto storage = Storage::open(app.data_dir() / "zuvra.db");
  if (!storage) throw std::runtime_error(storage.error().message);
  register_session_states(app, std::move(storage).value(), AppSettings::defaults());
  app.manage<AccountState>(kAccountLockName);
  auto store = std::make_shared<MemorySecretStore>();
  app.provide<SecretStore>(store);
  auto ended_by = std::make_shared<std::vector<std::string>>();
  app.provide(std::make_shared<SessionEngineHooks>(SessionEngineHooks{
      [ended_by](App& a, std::string_view reason) {
        ended_by->emplace_back(reason);
        a.state<Tracker>().with([](Tracker& t) { t.phase = TrackerPhase::Idle; });
      }}));
  register_account_commands(commands);

  commands.add("e2e_sign_in", [backend, store](CommandCall& c) {
    const testing::FakeUser user = backend->default_user();
    const testing::FakeTokens t = backend->issue_tokens(user);
    const AccountState s{true, user.email, t.access_token, t.refresh_token};
    save_session(*store, s);
    c.app.state<AccountState>().with([&](AccountState& a) { a = s; });
    return ordered_json(nullptr);
  });
  commands.add("e2e_set_backend_opt_in", [backend](CommandCall& c) {
    backend->set_marketing_opt_in(backend->default_user().id, c.arg<bool>("optIn"));
    return ordered_json(nullptr);
  });
  commands.add("e2e_requests", [backend](CommandCall& c) {
    const std::string method = c.arg<std::string>("method");
    const std::string prefix = c.arg<std::string>("prefix");
    ordered_json out = ordered_json::array();
    for (const auto& r : backend->requests()) {
      if (r.method != method || !r.path.starts_with(prefix)) continue;
      out.push_back({{"path", r.path}, {"body", r.body}, {"authorization", r.header("Authorization")}});
    }
    return out;
  });
  commands.add("e2e_setting", [](CommandCall& c) {
    const std::string key = c.arg<std::string>("key");
    const auto value = c.state<Storage>("storage").with([&](Storage& db) { return db.get_setting(key); });
    return value.ok() && value.value() ? ordered_json(*value.value()) : ordered_json(nullptr);
  });
  commands.add("e2e_stored_session", [store](CommandCall&) { return ordered_json(load_session(*store).has_value()); });
  commands.add("e2e_start_session", [](CommandCall& c) {
    c.state<Tracker>("tracker").with([](Tracker& t) { t.phase = TrackerPhase::Active; });
    return ordered_json(nullptr);
  });
  commands.add("e2e_ended_by", [ended_by](CommandCall&) { return ordered_json(*ended_by); });
}

}  // namespace zuvra
