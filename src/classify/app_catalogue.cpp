/*
 * Turns desktop entries into the lists and icons that the catalogue commands return. For recent
 * applications, top_apps joins the entries with times from the recently-used file and the
 * app_events table, drops what catalogue_skips rejects, ranks the rest and makes icons just for
 * those it returns. The search and icon commands read the entries anew on each call.
 * scan_installed_apps instead keeps its result in a process-wide slot guarded by a mutex, so it
 * does not notice later installations until forget_installed_apps is called.
 */
#include "classify/app_catalogue.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "base/time_text.h"
#include "platform/app_icons.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

constexpr size_t kTopApps = 10;
constexpr size_t kSearchResults = 5;

// A lower-cased name containing one of these is never a recent application.
constexpr std::array<std::string_view, 26> kCatalogueSkipWords = {
    "helper",   "agent",          "uninstall",     "installer",        "updater",    "crash",     "diagnostic",
    "service",  "daemon",         "(",             "setup",            "steam",      "epic games", "riot",
    "battle.net", "blizzard",     "valorant",      "league of legends", "ea app",    "gog galaxy", "ubisoft",
    "uplay",    "rockstar games", "minecraft",     "roblox",           "game launcher"};

// Lower-cased names never offered: this program, the applications that come with the system (the Mac's and
// their counterparts on the Linux desktops) and one game launcher.
constexpr std::string_view kCatalogueExcludedApps[] = {
    // this program, the Mac's own applications and a game launcher
    "zuvra", "finder", "siri", "launchpad", "mission control", "system settings", "system preferences", "app store",
    "time machine", "activity monitor", "console", "disk utility", "keychain access", "screenshot", "stocks", "home",
    "clock", "calculator", "voice memos", "image capture", "automator", "font book", "tv", "podcasts", "freeform",
    "shortcuts", "weather", "contacts", "photo booth", "preview", "quicktime player", "textedit", "dvd player",
    "books", "find my", "photos", "music", "maps", "reminders", "calendar", "facetime", "messages", "mail", "notes",
    "airport utility", "migration assistant", "bluetooth file exchange", "boot camp assistant", "chess", "stickies",
    "origin",
    // their counterparts on GNOME, KDE and Xfce
    "settings", "control center", "settings manager", "software", "gnome software", "ubuntu software",
    "app center", "discover", "synaptic package manager", "software & updates", "software updater",
    "update manager", "system monitor", "task manager", "ksysguard", "disks", "gnome disks", "disk usage analyzer",
    "files", "nautilus", "dolphin", "thunar", "nemo", "logs", "system log", "text editor", "gedit",
    "image viewer", "document viewer", "videos", "rhythmbox", "cheese", "clocks", "characters", "fonts",
    "font viewer", "passwords and keys", "backups", "help", "tweaks", "extensions", "startup applications",
    "power statistics", "additional drivers", "language support", "bluetooth manager", "screenshots"};

// Both word tables above are written in lower case, so a name has to pass through here before it
// is compared with them.
std::string lower(std::string_view s) { return lower_unicode(s); }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

std::string base_name(const std::string& program) { return std::filesystem::path(program).filename().string(); }

// The last part of a reverse-domain id ("org.gnome.gedit" -> "gedit").
std::string_view id_tail(std::string_view id) {
  // An id without a dot is its own tail. The result is a view into `id`, so the string behind it
  // must stay alive while it is used.
  const size_t dot = id.rfind('.');
  return dot == id.npos ? id : id.substr(dot + 1);
}

// No value in `names` means not scanned yet; an empty list is a finished scan that found nothing,
// and is not repeated.
struct Installed {
  std::mutex mutex;
  std::optional<std::vector<std::string>> names;
};

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

ordered_json ScannedApp::to_json() const {
  ordered_json j;
  j["name"] = name;
  j["icon"] = icon ? ordered_json(*icon) : ordered_json(nullptr);
  return j;
}

std::vector<DesktopEntry> installed_entries() {
  std::vector<DesktopEntry> entries = read_desktop_entries(xdg_application_dirs(), messages_locale());
  std::erase_if(entries, [](const DesktopEntry& e) { return e.no_display; });
  return entries;
}

// The tests run from name to category, paths and icon, and the first hit decides. Skip words match
// anywhere in the name, excluded names only as a whole: "Text Editor" is dropped, while "Text
// Editor Plus" passes both name tests. The category comparison is case-sensitive; the others work
// on lower-cased text.
bool catalogue_skips(const DesktopEntry& entry) {
  const std::string name = lower(entry.name);
  for (std::string_view word : kCatalogueSkipWords) {
    if (name.find(word) != std::string::npos) return true;
  }
  for (std::string_view excluded : kCatalogueExcludedApps) {
    if (name == excluded) return true;
  }
  if (std::find(entry.categories.begin(), entry.categories.end(), "Game") != entry.categories.end()) return true;
  std::vector<std::string> paths{lower(entry.file.string())};
  for (const auto& p : entry.programs) paths.push_back(lower(p));
  for (const auto& p : paths) {
    if (contains_any(p, {"steamapps", "/steam/", "epic games", "riot games"})) return true;
  }
  for (const auto& p : entry.programs) {
    if (lower(p).ends_with(".sh")) return true;
  }
  return lower(entry.icon).starts_with("shortcut");
}

std::vector<ScannedApp> top_apps(const std::vector<DesktopEntry>& entries, const std::vector<RecentUse>& recent,
                                 const std::vector<AppSeen>& seen) {
  // The recently-used file names an application by what it registered (its id, its program, or its name).
  std::unordered_map<std::string, int64_t> by_key;
  // An empty key is refused, since it would match an entry whose id tail or program name also came
  // out empty. A repeated key keeps the latest time: 100 followed by 80 stays 100.
  auto note = [](std::unordered_map<std::string, int64_t>& map, std::string key, int64_t secs) {
    if (key.empty()) return;
    auto [it, fresh] = map.emplace(std::move(key), secs);
    if (!fresh) it->second = std::max(it->second, secs);
  };
  std::unordered_map<std::string, int64_t> by_program;
  for (const RecentUse& r : recent) {
    note(by_key, lower(r.app), r.unix_secs);
    // Program names keep their case, both here and in the lookup by base_name below, unlike ids
    // and display names.
    note(by_program, r.program, r.unix_secs);
  }
  std::unordered_map<std::string, int64_t> by_name;
  for (const AppSeen& s : seen) note(by_name, lower(s.name), s.unix_secs);

  struct Candidate {
    int64_t last_used;
    const DesktopEntry* entry;
  };
  std::vector<Candidate> candidates;
  for (const DesktopEntry& e : entries) {
    if (catalogue_skips(e)) continue;
    std::optional<int64_t> last;
    auto take = [&last](const std::unordered_map<std::string, int64_t>& map, const std::string& key) {
      // The first match is compared with itself through value_or; a later one replaces it only if
      // it is newer. Matches at 100, 300 and 200 leave 300.
      if (auto it = map.find(key); it != map.end()) last = std::max(last.value_or(it->second), it->second);
    };
    const std::string id = lower(e.id), name = lower(e.name);
    take(by_key, id);
    take(by_key, std::string(id_tail(id)));
    take(by_key, name);
    take(by_name, name);
    for (const auto& p : e.programs) take(by_program, base_name(p));
    // An entry with no time from any source is left out rather than ranked last, so the result may
    // have fewer than ten items or none. The pointers into `entries` stay valid because the vector
    // is not changed here.
    if (last) candidates.push_back({*last, &e});
  }
  // The sort is stable, so entries with the same time keep their order from `entries`.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.last_used > b.last_used; });
  std::vector<ScannedApp> out;
  const DesktopEntry* previous = nullptr;
  for (const Candidate& c : candidates) {
    if (out.size() == kTopApps) break;
    // The comparison is with the entry taken just before, and a skipped repeat does not use up one
    // of the ten places.
    if (previous != nullptr && previous->name == c.entry->name) continue;
    previous = c.entry;
    out.push_back(ScannedApp{c.entry->name, c.entry->icon.empty() ? std::nullopt : icon_data_uri(c.entry->icon)});
  }
  return out;
}

// A failed prepare gives an empty list, and a failing step ends the loop with the rows read so
// far. MAX compares the timestamps as stored, before parse_rfc3339 sees them; a row whose chosen
// timestamp does not parse is dropped.
std::vector<AppSeen> apps_seen(Storage& storage) {
  std::vector<AppSeen> out;
  auto st = storage.prepare("SELECT app_name, MAX(timestamp) FROM app_events GROUP BY app_name");
  if (!st) return out;
  while (true) {
    auto row = st.value().step();
    if (!row || !row.value()) break;
    const auto name = st.value().text_at(0);
    const auto when = st.value().text_at(1);
    if (!name || !when) continue;
    if (auto t = parse_rfc3339(*when)) out.push_back(AppSeen{*name, t->unix_secs()});
  }
  return out;
}

std::vector<std::string> installed_app_names(const std::vector<DesktopEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  // std::unique removes only neighbouring equals, so the sort must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> search_app_names(const std::vector<DesktopEntry>& entries, std::string_view query) {
  const std::string q = lower(trim_unicode(query));
  // A blank query would be found at position 0 of every name and match them all, so it returns
  // nothing instead.
  if (q.empty()) return {};
  struct Hit {
    bool prefix;
    std::string lower;
    const std::string* name;
  };
  std::vector<Hit> hits;
  for (const auto& e : entries) {
    std::string l = lower(e.name);
    const size_t at = l.find(q);
    if (at == std::string::npos) continue;
    hits.push_back(Hit{at == 0, std::move(l), &e.name});
  }
  // For "ed", "Editor" comes before "Gedit" because it starts with the query; within each group
  // the lower-cased names go in byte order.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.prefix != b.prefix) return a.prefix;
    return a.lower < b.lower;
  });
  std::vector<std::string> out;
  for (const Hit& h : hits) {
    if (out.size() == kSearchResults) break;
    if (!out.empty() && out.back() == *h.name) continue;
    out.push_back(*h.name);
  }
  return out;
}

// The first entry of that name decides: if it has no icon, later ones of the same name are not
// tried. The wanted name is not trimmed.
std::optional<std::string> app_icon(const std::vector<DesktopEntry>& entries, std::string_view name) {
  const std::string wanted = lower(name);
  for (const auto& e : entries) {
    if (lower(e.name) != wanted) continue;
    return e.icon.empty() ? std::nullopt : icon_data_uri(e.icon);
  }
  return std::nullopt;
}

std::vector<std::string> scan_installed_apps() {
  Installed& i = installed();
  std::lock_guard<std::mutex> lock(i.mutex);  // a second caller waits for the first scan and copies it
  if (!i.names) i.names = installed_app_names(installed_entries());
  // The copy is made while the lock is still held, so forget_installed_apps cannot clear the list
  // halfway through.
  return *i.names;
}

void forget_installed_apps() {
  Installed& i = installed();
  std::lock_guard<std::mutex> lock(i.mutex);
  i.names.reset();
}

void register_catalogue_commands(Dispatcher& dispatcher) {
  dispatcher.add("scan_top_apps", [](CommandCall& c) {
    std::vector<AppSeen> seen;
    // Without a Storage state `seen` stays empty, and the ranking rests on the recently-used file
    // alone.
    if (auto* storage = c.app.try_state<Storage>()) seen = storage->with([](Storage& s) { return apps_seen(s); });
    ordered_json out = ordered_json::array();
    for (const auto& app : top_apps(installed_entries(), read_recently_used(recently_used_file()), seen)) {
      out.push_back(app.to_json());
    }
    return out;
  });
  dispatcher.add("scan_installed_apps", [](CommandCall&) { return ordered_json(scan_installed_apps()); });
  dispatcher.add("search_installed_apps", [](CommandCall& c) {
    const std::string query = c.arg<std::string>("query");
    return ordered_json(search_app_names(installed_entries(), query));
  });
  dispatcher.add("get_app_icon", [](CommandCall& c) {
    const auto icon = app_icon(installed_entries(), c.arg<std::string>("osKey"));
    return icon ? ordered_json(*icon) : ordered_json(nullptr);
  });
}

}  // namespace zuvra
