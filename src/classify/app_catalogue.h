// The installed applications (desktop entries), the ones used lately, and their icons: what the onboarding wizard
// offers the user to mark as work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "base/json.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/recent_files.h"

namespace zuvra {

class Storage;

// One recently used installed application and its icon as a PNG data URI (null when none could be made).
struct ScannedApp {
  std::string name;
  std::optional<std::string> icon;
  ordered_json to_json() const;
};

// An application the program saw in front, with the latest time.
struct AppSeen {
  std::string name;
  int64_t unix_secs = 0;
};

// The visible applications (not NoDisplay) of the XDG folders, localised for the messages locale.
std::vector<DesktopEntry> installed_entries();

// Whether an application is never offered as a recent one: a helper, an installer, a game or its launcher, one
// that comes with the desktop (settings, software centre, system monitor...) or this program itself.
bool catalogue_skips(const DesktopEntry& entry);

// Up to ten of the entries, most recently used first: the last use is the later of the recently-used file's time
// (matched by registered name or program) and the time the program last saw it in front (matched by name).
std::vector<ScannedApp> top_apps(const std::vector<DesktopEntry>& entries, const std::vector<RecentUse>& recent,
                                 const std::vector<AppSeen>& seen);

// The latest time each application was seen in front, from the program's own records.
std::vector<AppSeen> apps_seen(Storage& storage);

// Every name once, in byte order.
std::vector<std::string> installed_app_names(const std::vector<DesktopEntry>& entries);

// Up to five names containing the query (literally, ignoring case), those that begin with it first.
std::vector<std::string> search_app_names(const std::vector<DesktopEntry>& entries, std::string_view query);

// The icon of the first application whose name is `name` (ignoring case; never a pattern).
std::optional<std::string> app_icon(const std::vector<DesktopEntry>& entries, std::string_view name);

// The installed names, read once per process and then served from memory.
std::vector<std::string> scan_installed_apps();
void forget_installed_apps();  // tests

// scan_top_apps, scan_installed_apps, search_installed_apps, get_app_icon.
void register_catalogue_commands(Dispatcher& dispatcher);

}  // namespace zuvra
