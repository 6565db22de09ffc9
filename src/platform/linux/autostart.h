// Launch at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/app.zuvra.desktop (default
// ~/.config/autostart/...), which session managers start at login unless it says Hidden=true.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/autostart.h"

namespace zuvra {

// The entry's file; empty when neither $XDG_CONFIG_HOME nor $HOME says where.
std::filesystem::path autostart_entry_file();

// One argument of an Exec line: in double quotes with ", `, $ and \ escaped, % doubled, then backslashes escaped
// once more as every string value of a desktop entry is.
std::string desktop_exec_argument(std::string_view arg);

// The entry for `file` starting `program` (an absolute path).
std::shared_ptr<Autostart> xdg_autostart(std::filesystem::path file, std::filesystem::path program);

}  // namespace zuvra
