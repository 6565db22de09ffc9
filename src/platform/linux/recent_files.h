// The freedesktop recently-used file ($XDG_DATA_HOME/recently-used.xbel): which applications opened files, and
// when. A hint of recent use, not a record of launches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zuvra {

struct RecentUse {
  std::string app;      // the name the application registered under
  std::string program;  // the file name of the program its Exec line starts ("gedit"), may be empty
  int64_t unix_secs = 0;  // the latest time it registered a file
};

// $XDG_DATA_HOME/recently-used.xbel (default ~/.local/share/recently-used.xbel); empty without either variable.
std::filesystem::path recently_used_file();

// Each application of the file once, with its latest time; empty when the file is missing or unreadable.
std::vector<RecentUse> read_recently_used(const std::filesystem::path& file);

}  // namespace zuvra
