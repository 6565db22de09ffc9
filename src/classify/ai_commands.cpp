#include "classify/ai_commands.h"

#include "account/account_state.h"
#include "account/cloud_settings.h"
#include "base/clock.h"
#include "base/log.h"
#include "classify/ai_client.h"
#include "session/shared_states.h"

namespace zuvra {

namespace {

ordered_json get_ai_cache(CommandCall& c) {
  const int64_t now = clock().now_unix();
  auto& storage = c.state<Storage>("storage");
  ordered_json rows = ordered_json::array();
  for (const auto& entry : storage.with([](Storage& s) { return s.ai_cache_entries(kAiCacheListLimit); })) {
    rows.push_back(ai_cache_row(entry, now));
  }
  return rows;
}

ordered_json get_ai_stats(CommandCall& c) {
  return c.state<Storage>("storage").with([](Storage& s) { return s.count_ai_classifications(); });
}

ordered_json clear_ai_cache(CommandCall& c) {
  // A failed delete leaves the cache as it was, and says so. The lookup throttle and failure counts stay.
  const DbStatus cleared = c.state<Storage>("storage").with([](Storage& s) { return s.run("DELETE FROM ai_classifications"); });
  reject_unless_saved(Outcome::of(cleared, "the cleared cache"));
  log_ts("AI classification cache cleared");
  return nullptr;
}

// A switch: its row, then the settings record; a write that fails rejects the call. The states the setter takes
// are looked up first, so that a missing one rejects the call.
template <DbStatus (*save)(const App&, bool)>
ordered_json set_switch(CommandCall& c) {
  const bool enabled = c.arg<bool>("enabled");
  c.state<AppSettings>("settings");
  c.state<Storage>("storage");
  reject_unless_saved(save(c.app, enabled));
  return nullptr;
}

ordered_json get_share_classifications(CommandCall& c) {
  return c.state<AppSettings>("settings").with([](AppSettings& s) { return s.share_classifications; });
}

ordered_json set_share_classifications(CommandCall& c) {
  const bool enabled = c.arg<bool>("enabled");
  c.state<AccountState>("account");
  set_switch<save_share_classifications>(c);
  // Signed in, the backend learns the choice on a short thread of its own; signed out it stays local.
  sync_share_classifications(c.app, enabled);
  return nullptr;
}

}  // namespace

void register_ai_commands(Dispatcher& dispatcher) {
  dispatcher.add("get_ai_cache", get_ai_cache);
  dispatcher.add("get_ai_stats", get_ai_stats);
  dispatcher.add("clear_ai_cache", clear_ai_cache);
  // Whether a classifier address is configured at all: without one no site is ever sent, whatever the switch says.
  dispatcher.add("get_ai_available", [](CommandCall&) { return ordered_json(ai_endpoint_configured()); });
  dispatcher.add("set_ai_classification", set_switch<save_ai_classification>);
  dispatcher.add("set_ai_override_builtin", set_switch<save_ai_override_builtin>);
  dispatcher.add("get_share_classifications", get_share_classifications);
  dispatcher.add("set_share_classifications", set_share_classifications);
}

}  // namespace zuvra
