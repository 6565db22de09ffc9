/*
 * Serves the settings commands that read and replace the work lists of apps and sites, and adds
 * single work sites. Each change to a list takes the edit lock before it reads or saves, and a
 * save that fails rejects the call. Adding a site also compares the new verdict with the label
 * held in Storage and records a feedback row when the two differ.
 */
#include "classify/work_lists.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "classify/user_lists.h"
#include "session/shared_states.h"

namespace zuvra {

namespace {

std::mutex g_list_edits;

template <std::vector<std::string> AppSettings::*list>
ordered_json get_list(CommandCall& c) {
  return c.state<AppSettings>("settings").with([](const AppSettings& s) { return ordered_json(s.*list); });
}

ordered_json update_productivity_settings(CommandCall& c) {
  // Sites are stored as the keys they name, so that an address typed with its scheme or path still matches.
  std::vector<std::string> apps = clean_entries(c.arg<std::vector<std::string>>("apps"));
  std::vector<std::string> domains = clean_site_entries(c.arg<std::vector<std::string>>("domains"));
  // Both states are looked up before the lock and the first save, so a lookup that throws leaves
  // both lists as they were.
  c.state<AppSettings>("settings");
  c.state<Storage>("storage");
  const auto edit = lock_list_edits();
  reject_unless_saved(save_productivity_apps(c.app, std::move(apps)));
  reject_unless_saved(save_productivity_domains(c.app, std::move(domains)));
  log_ts("Productivity settings updated via Settings panel");
  return nullptr;
}

}  // namespace

std::unique_lock<std::mutex> lock_list_edits() { return std::unique_lock<std::mutex>(g_list_edits); }

void note_disagreement(const App& app, std::string_view cache_key, std::string_view name,
                       std::string_view verdict_word) {
  app.state<Storage>().with([&](Storage& db) {
    const auto label = db.get_ai_classification_any(cache_key);
    if (label && *label != verdict_word) db.insert_classification_feedback(name, *label, verdict_word);
  });
}

void add_work_site(const App& app, std::string_view domain) {
  const std::string host = site_correction_key(domain, false);
  if (host.empty()) return;
  {
    const auto edit = lock_list_edits();
    auto domains = app.state<AppSettings>().with([](const AppSettings& s) { return s.productivity_domains; });
    // An entry with a path is not the same as the whole host: with "example.com/docs" on the list,
    // "example.com" is still appended.
    if (std::none_of(domains.begin(), domains.end(), [&](const std::string& e) { return same_site_entry(e, host); })) {
      domains.push_back(host);
    }
    reject_unless_saved(save_productivity_domains(app, std::move(domains)));
  }
  // Runs after the block above has let the edit lock go, and also when the host was already on the
  // list.
  note_disagreement(app, host, host, "work");
  log_ts("Quick-added work site: {}", host);
}

void register_work_list_commands(Dispatcher& dispatcher) {
  dispatcher.add("get_productivity_apps", get_list<&AppSettings::productivity_apps>);
  dispatcher.add("get_productivity_domains", get_list<&AppSettings::productivity_domains>);
  dispatcher.add("update_productivity_settings", update_productivity_settings);
  dispatcher.add("add_work_site", [](CommandCall& c) {
    const std::string domain = c.arg<std::string>("domain");
    c.state<AppSettings>("settings");
    c.state<Storage>("storage");
    add_work_site(c.app, domain);
    return ordered_json(nullptr);
  });
}

}  // namespace zuvra
