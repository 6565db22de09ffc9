// The AI commands' host: a database in the host's folder, default settings, a signed-in account, the classify
// commands, and two test commands: e2e_seed_ai_cache {domain, label} stores a verdict, e2e_setting {key} reads a
// settings row (null when absent). The sharing push is recorded and read back with e2e_pushes.
#include <mutex>
#include <stdexcept>
#include <vector>

#include "account/account_state.h"
#include "classify/ai_commands.h"
#include "classify/commands.h"
#include "e2e_host.h"
#include "session/shared_states.h"

namespace zuvra {

void e2e_register(App& app, Dispatcher& commands) {
  auto opened = Storage::open(app.data_dir() / "zuvra.db");
  if (!opened) throw std::runtime_error(opened.error().message);
  register_session_states(app, std::move(opened).value(), AppSettings::defaults());
  app.manage<AccountState>(kAccountLockName, AccountState{true, "user@example.com", "e2e-access", "e2e-refresh"});

  static std::mutex pushes_mutex;
  static ordered_json pushes = ordered_json::array();
  app.provide(std::make_shared<SharePushHook>(SharePushHook{[](const std::string& token, bool enabled) {
    std::lock_guard<std::mutex> l(pushes_mutex);
    pushes.push_back({token, enabled});
  }}));
  register_classify_commands(commands);

  commands.add("e2e_seed_ai_cache", [](CommandCall& c) {
    const auto domain = c.arg<std::string>("domain");
    const auto label = c.arg<std::string>("label");
    c.state<Storage>("storage").with([&](Storage& s) { s.upsert_ai_classification(domain, label, "ai", 4); });
    return ordered_json(nullptr);
  });
  commands.add("e2e_setting", [](CommandCall& c) {
    const auto key = c.arg<std::string>("key");
    const auto value = c.state<Storage>("storage").with([&](Storage& s) { return s.get_setting(key); });
    if (!value || !value.value()) return ordered_json(nullptr);
    return ordered_json(*value.value());
  });
  commands.add("e2e_pushes", [](CommandCall&) {
    std::lock_guard<std::mutex> l(pushes_mutex);
    return pushes;
  });
}

}  // namespace zuvra
