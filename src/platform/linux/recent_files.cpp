/*
 * Reads the desktop's recently-used bookmarks through GLib and turns them around: the file lists
 * applications under each URI, the result lists each application once. A map from name to index in
 * the result finds the entry to update, which keeps the order of first appearance.
 */
#include "platform/linux/recent_files.h"

#include <glib.h>

#include <cstdlib>
#include <map>

namespace zuvra {

namespace fs = std::filesystem;

namespace {

// The program of a registered Exec text, which is itself shell-quoted ("'gedit %u'").
std::string program_of(const char* exec) {
  if (exec == nullptr) return {};
  gint argc = 0;
  gchar** argv = nullptr;
  std::string first;
  // The quotes go here: "'gedit %u'" gives the single word "gedit %u", which is cut below at the
  // space to "gedit".
  if (g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc > 0) first = argv[0];
  g_strfreev(argv);
  first = first.substr(0, first.find_first_of(" \t"));
  return fs::path(first).filename().string();
}

}  // namespace

fs::path recently_used_file() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the base directory specification asks.
  if (data_home != nullptr && data_home[0] == '/') return fs::path(data_home) / "recently-used.xbel";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return fs::path(home) / ".local/share/recently-used.xbel";
}

std::vector<RecentUse> read_recently_used(const fs::path& file) {
  std::vector<RecentUse> out;
  if (file.empty()) return out;
  GBookmarkFile* bookmarks = g_bookmark_file_new();
  if (!g_bookmark_file_load_from_file(bookmarks, file.c_str(), nullptr)) {
    g_bookmark_file_free(bookmarks);
    return out;
  }
  std::map<std::string, size_t> at;  // app -> index in out
  gsize uri_count = 0;
  gchar** uris = g_bookmark_file_get_uris(bookmarks, &uri_count);
  for (gsize u = 0; u < uri_count; ++u) {
    gsize app_count = 0;
    gchar** apps = g_bookmark_file_get_applications(bookmarks, uris[u], &app_count, nullptr);
    for (gsize a = 0; a < app_count; ++a) {
      char* exec = nullptr;
      GDateTime* stamp = nullptr;
      if (!g_bookmark_file_get_application_info(bookmarks, uris[u], apps[a], &exec, nullptr, &stamp, nullptr)) {
        continue;
      }
      const int64_t secs = stamp != nullptr ? g_date_time_to_unix(stamp) : 0;
      // emplace changes nothing for a known name: with times 100, 300 and 200 the first adds the
      // entry, 300 replaces 100, and 200 is dropped. The program stays the one first seen.
      auto [it, fresh] = at.emplace(apps[a], out.size());
      if (fresh) {
        out.push_back(RecentUse{apps[a], program_of(exec), secs});
      } else if (secs > out[it->second].unix_secs) {
        out[it->second].unix_secs = secs;
      }
      g_free(exec);  // the time stays the bookmark file's own
    }
    g_strfreev(apps);
  }
  g_strfreev(uris);
  g_bookmark_file_free(bookmarks);
  return out;
}

}  // namespace zuvra
