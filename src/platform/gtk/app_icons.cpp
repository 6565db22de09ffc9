// The icon theme is GTK's (GtkIconTheme works without a display). It is made here with its own search path and
// theme name, read from the environment, so that it follows $XDG_DATA_DIRS and the user's GTK settings without a
// screen. Nothing is written to disk: the PNG is encoded in memory. GTK (with GIO and gdk-pixbuf) is loaded at the
// first icon asked for, so a program that shows none never maps it.
#include "platform/app_icons.h"
#include "platform/linux/desktop_entries.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/library.h"

namespace zuvra {

namespace fs = std::filesystem;

namespace {

constexpr auto kSettingsRecheck = std::chrono::seconds(5);

// The functions of GTK, gdk-pixbuf, GIO and GObject used here (GLib's own are linked).
struct Gtk {
  GSettingsSchemaSource* (*schema_source_get_default)() = nullptr;
  GSettingsSchema* (*schema_source_lookup)(GSettingsSchemaSource* source, const gchar* id, gboolean recursive) =
      nullptr;
  gboolean (*schema_has_key)(GSettingsSchema* schema, const gchar* name) = nullptr;
  void (*schema_unref)(GSettingsSchema* schema) = nullptr;
  GSettings* (*settings_new_full)(GSettingsSchema* schema, GSettingsBackend* backend, const gchar* path) = nullptr;
  gchar* (*settings_get_string)(GSettings* settings, const gchar* key) = nullptr;
  gpointer (*object_ref)(gpointer object) = nullptr;
  void (*object_unref)(gpointer object) = nullptr;
  gulong (*signal_connect_data)(gpointer instance, const gchar* signal, GCallback handler, gpointer data,
                                GClosureNotify destroy, GConnectFlags flags) = nullptr;
  GtkIconTheme* (*icon_theme_new)() = nullptr;
  void (*icon_theme_set_search_path)(GtkIconTheme* theme, const gchar* path[], gint elements) = nullptr;
  void (*icon_theme_set_custom_theme)(GtkIconTheme* theme, const gchar* name) = nullptr;
  GtkIconInfo* (*icon_theme_lookup_icon)(GtkIconTheme* theme, const gchar* name, gint size,
                                         GtkIconLookupFlags flags) = nullptr;
  const gchar* (*icon_info_get_filename)(GtkIconInfo* info) = nullptr;
  GdkPixbuf* (*icon_info_load_icon)(GtkIconInfo* info, GError** error) = nullptr;
  gboolean (*pixbuf_save_to_buffer)(GdkPixbuf* pixbuf, gchar** buffer, gsize* size, const char* type,
                                    GError** error, ...) = nullptr;
  GdkPixbufLoader* (*loader_new_with_type)(const char* type, GError** error) = nullptr;
  void (*loader_set_size)(GdkPixbufLoader* loader, int width, int height) = nullptr;
  gboolean (*loader_write)(GdkPixbufLoader* loader, const guchar* buf, gsize count, GError** error) = nullptr;
  gboolean (*loader_close)(GdkPixbufLoader* loader, GError** error) = nullptr;
  GdkPixbuf* (*loader_get_pixbuf)(GdkPixbufLoader* loader) = nullptr;
};

// Loaded once; nullptr when GTK cannot be loaded (then no icon is found).
const Gtk* gtk() {
  static const Gtk* loaded = []() -> const Gtk* {
    static Gtk g;
    void* lib = load_library("libgtk-3.so.0");
    const bool bound = bind_symbol(lib, "g_settings_schema_source_get_default", g.schema_source_get_default) &&
                       bind_symbol(lib, "g_settings_schema_source_lookup", g.schema_source_lookup) &&
                       bind_symbol(lib, "g_settings_schema_has_key", g.schema_has_key) &&
                       bind_symbol(lib, "g_settings_schema_unref", g.schema_unref) &&
                       bind_symbol(lib, "g_settings_new_full", g.settings_new_full) &&
                       bind_symbol(lib, "g_settings_get_string", g.settings_get_string) &&
                       bind_symbol(lib, "g_object_ref", g.object_ref) &&
                       bind_symbol(lib, "g_object_unref", g.object_unref) &&
                       bind_symbol(lib, "g_signal_connect_data", g.signal_connect_data) &&
                       bind_symbol(lib, "gtk_icon_theme_new", g.icon_theme_new) &&
                       bind_symbol(lib, "gtk_icon_theme_set_search_path", g.icon_theme_set_search_path) &&
                       bind_symbol(lib, "gtk_icon_theme_set_custom_theme", g.icon_theme_set_custom_theme) &&
                       bind_symbol(lib, "gtk_icon_theme_lookup_icon", g.icon_theme_lookup_icon) &&
                       bind_symbol(lib, "gtk_icon_info_get_filename", g.icon_info_get_filename) &&
                       bind_symbol(lib, "gtk_icon_info_load_icon", g.icon_info_load_icon) &&
                       bind_symbol(lib, "gdk_pixbuf_save_to_buffer", g.pixbuf_save_to_buffer) &&
                       bind_symbol(lib, "gdk_pixbuf_loader_new_with_type", g.loader_new_with_type) &&
                       bind_symbol(lib, "gdk_pixbuf_loader_set_size", g.loader_set_size) &&
                       bind_symbol(lib, "gdk_pixbuf_loader_write", g.loader_write) &&
                       bind_symbol(lib, "gdk_pixbuf_loader_close", g.loader_close) &&
                       bind_symbol(lib, "gdk_pixbuf_loader_get_pixbuf", g.loader_get_pixbuf);
    return bound ? &g : nullptr;
  }();
  return loaded;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::vector<std::string> split_colon(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t colon = std::min(list.find(':', start), list.size());
    if (colon > start) out.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
  return out;
}

struct ThemeConfig {
  std::vector<std::string> search_path;
  std::string theme;  // empty: GTK's default
  bool operator==(const ThemeConfig&) const = default;
};

std::string theme_in_settings_ini(const std::string& dir) {
  GKeyFile* file = g_key_file_new();
  const std::string path = dir + "/gtk-3.0/settings.ini";
  std::string theme;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* v = g_key_file_get_string(file, "Settings", "gtk-icon-theme-name", nullptr)) {
      theme = v;
      g_free(v);
    }
  }
  g_key_file_free(file);
  return theme;
}

// The desktop's choice (GNOME and the desktops that share its settings), when its schema is installed.
std::string theme_in_gsettings(const Gtk& g) {
  GSettingsSchemaSource* source = g.schema_source_get_default();
  if (source == nullptr) return {};
  GSettingsSchema* schema = g.schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return {};
  std::string theme;
  if (g.schema_has_key(schema, "icon-theme")) {
    GSettings* settings = g.settings_new_full(schema, nullptr, nullptr);
    if (gchar* v = g.settings_get_string(settings, "icon-theme")) {
      theme = v;
      g_free(v);
    }
    g.object_unref(settings);
  }
  g.schema_unref(schema);
  return theme;
}

// The icon theme the user chose: gtk-icon-theme-name of their own settings.ini, else the desktop's setting, else
// the system's settings.ini; empty when none says (GTK then uses its default).
std::string configured_theme(const Gtk& g) {
  const std::string config_home = env("XDG_CONFIG_HOME");
  const std::string home = env("HOME");
  const std::string user_dir = !config_home.empty() ? config_home : !home.empty() ? home + "/.config" : "";
  if (!user_dir.empty()) {
    if (std::string theme = theme_in_settings_ini(user_dir); !theme.empty()) return theme;
  }
  if (std::string theme = theme_in_gsettings(g); !theme.empty()) return theme;
  const std::string config_dirs = env("XDG_CONFIG_DIRS");
  for (const auto& dir : split_colon(config_dirs.empty() ? "/etc/xdg" : config_dirs)) {
    if (std::string theme = theme_in_settings_ini(dir); !theme.empty()) return theme;
  }
  return {};
}

ThemeConfig current_config(const Gtk& g) {
  // GTK's own order: the icons of every data folder (the user's first) with ~/.icons after the user's, then
  // their pixmaps.
  ThemeConfig c;
  const auto dirs = xdg_data_dirs();
  for (const auto& d : dirs) c.search_path.push_back((d / "icons").string());
  const std::string home = env("HOME");
  const bool user_dir = !env("XDG_DATA_HOME").empty() || !home.empty();
  if (!home.empty()) c.search_path.insert(c.search_path.begin() + (user_dir ? 1 : 0), home + "/.icons");
  for (const auto& d : dirs) c.search_path.push_back((d / "pixmaps").string());
  c.theme = configured_theme(g);
  return c;
}

struct IconCache {
  const Gtk* g = nullptr;  // set before the first theme is made
  std::mutex mutex;
  std::unordered_map<std::string, std::optional<std::string>> answers;
  GtkIconTheme* theme = nullptr;
  std::optional<ThemeConfig> config;
  std::chrono::steady_clock::time_point checked;

  void reset() {
    answers.clear();
    if (theme != nullptr) g->object_unref(theme);
    theme = nullptr;
    config.reset();
  }

  // The theme of the current settings, which are read again at a miss a few seconds after the last reading; a
  // change forgets the kept answers.
  GtkIconTheme* current_theme() {
    const auto now = std::chrono::steady_clock::now();
    if (theme != nullptr && now - checked < kSettingsRecheck) return theme;
    checked = now;
    return theme_for(current_config(*g));
  }

  GtkIconTheme* theme_for(const ThemeConfig& c) {
    if (theme != nullptr && config == c) return theme;
    reset();
    theme = g->icon_theme_new();
    std::vector<const gchar*> path;
    for (const auto& p : c.search_path) path.push_back(p.c_str());
    g->icon_theme_set_search_path(theme, path.data(), static_cast<gint>(path.size()));
    if (!c.theme.empty()) g->icon_theme_set_custom_theme(theme, c.theme.c_str());
    config = c;
    return theme;
  }
};

IconCache& cache() {
  static IconCache c;
  return c;
}

std::optional<std::string> png_data_uri(const Gtk& g, GdkPixbuf* pixbuf) {
  gchar* buffer = nullptr;
  gsize length = 0;
  const bool saved = g.pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
  g.object_unref(pixbuf);
  if (!saved) return std::nullopt;
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(buffer), length);
  std::string uri = std::string("data:image/png;base64,") + encoded;
  g_free(encoded);
  g_free(buffer);
  return uri;
}

constexpr size_t kMaxIconBytes = 8 << 20;

// The image format by its first bytes (PNG, SVG, XPM): the loader is chosen here rather than by a MIME database,
// which need not be among the data folders.
const char* image_type(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (head.find("/* XPM */") != std::string_view::npos) return "xpm";
  if (head.find("<svg") != std::string_view::npos || head.find("<?xml") != std::string_view::npos) return "svg";
  return nullptr;
}

// The image in the file with its longer edge at `size` pixels (SVG rendered at that size).
GdkPixbuf* load_file(const Gtk& g, const std::string& path, int size) {
  gchar* bytes = nullptr;
  gsize length = 0;
  std::error_code ec;
  if (fs::file_size(path, ec) > kMaxIconBytes || ec) return nullptr;
  if (!g_file_get_contents(path.c_str(), &bytes, &length, nullptr)) return nullptr;
  const char* type = image_type(std::string_view(bytes, std::min<gsize>(length, 512)));
  GdkPixbufLoader* loader = type != nullptr ? g.loader_new_with_type(type, nullptr) : nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (loader != nullptr) {
    auto on_size = +[](GdkPixbufLoader* l, gint width, gint height, gpointer wanted) {
      const int edge = GPOINTER_TO_INT(wanted);
      if (width <= 0 || height <= 0) return;
      const double scale = static_cast<double>(edge) / std::max(width, height);
      gtk()->loader_set_size(l, std::max(1, static_cast<int>(width * scale + 0.5)),
                             std::max(1, static_cast<int>(height * scale + 0.5)));
    };
    g.signal_connect_data(loader, "size-prepared", G_CALLBACK(on_size), GINT_TO_POINTER(size), nullptr,
                          GConnectFlags{});
    const bool written = g.loader_write(loader, reinterpret_cast<const guchar*>(bytes), length, nullptr);
    if (g.loader_close(loader, nullptr) && written) {
      if (GdkPixbuf* p = g.loader_get_pixbuf(loader)) pixbuf = static_cast<GdkPixbuf*>(g.object_ref(p));
    }
    g.object_unref(loader);
  }
  g_free(bytes);
  return pixbuf;
}

GdkPixbuf* load_themed(const Gtk& g, GtkIconTheme* theme, std::string name, int size) {
  // Entries written for older desktops name a file of the theme with its extension.
  for (std::string_view ext : {".png", ".svg", ".xpm"}) {
    if (name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
  }
  GtkIconInfo* info = g.icon_theme_lookup_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (info == nullptr) return nullptr;
  // The file is read straight (by its contents), so loading needs no MIME database from the data folders.
  const gchar* file = g.icon_info_get_filename(info);
  GdkPixbuf* pixbuf = file != nullptr ? load_file(g, file, size) : g.icon_info_load_icon(info, nullptr);
  g.object_unref(info);
  return pixbuf;
}

}  // namespace

std::optional<std::string> icon_data_uri(const std::string& icon, int size) {
  if (icon.empty() || size <= 0 || icon.find('\0') != std::string::npos) return std::nullopt;
  const Gtk* g = gtk();
  if (g == nullptr) return std::nullopt;
  IconCache& c = cache();
  const std::string key = std::to_string(size) + ':' + icon;
  std::lock_guard<std::mutex> lock(c.mutex);
  if (auto it = c.answers.find(key); it != c.answers.end()) return it->second;
  c.g = g;
  GdkPixbuf* pixbuf = nullptr;
  if (fs::path(icon).is_absolute()) {
    pixbuf = load_file(*g, icon, size);
  } else if (icon.find('/') == std::string::npos) {
    GtkIconTheme* theme = c.current_theme();
    pixbuf = load_themed(*g, theme, icon, size);
  }
  std::optional<std::string> answer = pixbuf != nullptr ? png_data_uri(*g, pixbuf) : std::nullopt;
  c.answers.emplace(key, answer);
  return answer;
}

void clear_icon_cache() {
  IconCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.reset();
}

}  // namespace zuvra
