// Desktop entries (*.desktop in the XDG "applications" folders): the name a person knows an application by, found
// from its window class or its executable.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuvra {

struct DesktopEntry {
  std::string id;                // file id: path below the folder, "/" as "-", without ".desktop"
  std::string name;              // Name=, or its Name[locale]= for the locale it was read for
  std::string startup_wm_class;  // StartupWMClass=
  std::vector<std::string> programs;  // the programs of Exec= and TryExec=, as written
  std::vector<std::string> categories;  // Categories=
  std::string icon;              // Icon=: a theme icon name or an absolute path
  std::filesystem::path file;    // where it was read
  bool no_display = false;
};

// Reads one entry's [Desktop Entry] group; nothing when it is not a visible application (Hidden, another Type, no
// Name). With a locale ("de_CH.UTF-8@euro"), the best Name[...] for it replaces Name: lang_COUNTRY@MODIFIER,
// lang_COUNTRY, lang@MODIFIER, then lang.
std::optional<DesktopEntry> parse_desktop_entry(const std::string& text, std::string id,
                                                std::string_view locale = {});

// The locale of messages: LC_ALL, else LC_MESSAGES, else LANG (empty when none is set).
std::string messages_locale();

// $XDG_DATA_HOME (default ~/.local/share), then each of $XDG_DATA_DIRS, in order of precedence. Flatpak's and
// Snap's export folders take part as their session scripts list them there; when $XDG_DATA_DIRS is not set, the
// defaults (/usr/local/share:/usr/share) are followed by those export folders.
std::vector<std::filesystem::path> xdg_data_dirs();

// Each of xdg_data_dirs() with /applications.
std::vector<std::filesystem::path> xdg_application_dirs();

// Every application entry of the folders, in order of precedence: an id met again in a later folder is shadowed
// by the first one, and a Hidden entry removes its id altogether. NoDisplay entries are kept (flagged).
std::vector<DesktopEntry> read_desktop_entries(const std::vector<std::filesystem::path>& dirs,
                                               std::string_view locale = {});

class DesktopEntries {
 public:
  explicit DesktopEntries(std::vector<std::filesystem::path> dirs);

  // The Name of the entry that matches the window class (StartupWMClass, then the file id), else the executable
  // (the entry's program resolves to the same file, else has the same base name). The folders are read again when
  // one of them changed since the last reading.
  std::optional<std::string> name_for(const std::string& exe, const std::string& wm_class,
                                      const std::string& wm_instance);
  // The entry name_for takes its name from (valid until the next call), or nothing.
  const DesktopEntry* entry_for(const std::string& exe, const std::string& wm_class, const std::string& wm_instance);

 private:
  void refresh();
  void index(std::vector<DesktopEntry> entries);

  std::vector<std::filesystem::path> dirs_;
  std::vector<std::filesystem::file_time_type> stamps_;
  bool loaded_ = false;
  std::vector<DesktopEntry> entries_;
  // keys -> index into entries_; the first entry (by folder precedence, visible before hidden) wins
  std::unordered_map<std::string, size_t> by_wm_class_, by_wm_class_lower_, by_id_lower_, by_program_file_,
      by_program_base_;
};

// The executable of a process (/proc/<pid>/exe), or empty text when unknown.
std::string exe_of(uint32_t pid);

// A window's WM_CLASS property bytes as its instance and class names.
struct WmClass {
  std::string instance;
  std::string wm_class;
};
WmClass split_wm_class(std::string_view bytes);

// The name a person knows a window's application by: the desktop entry's, else the window class, else the
// instance, else the executable's file name (invalid UTF-8 replaced).
std::string window_app_name(DesktopEntries& entries, const std::string& exe, const WmClass& cls);

}  // namespace zuvra
