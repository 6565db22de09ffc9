// The session log: one timestamped line per event, to standard output and to zuvra.log.
#pragma once

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace zuvra {

// Rotates an oversized zuvra.log (over 2 MiB) to zuvra.log.1, then appends to zuvra.log in `dir`.
// When the file cannot be opened, rotated or written, logging stays on standard output and standard error says so
// once. An existing file is tightened to 0600.
void set_log_dir(const std::filesystem::path& dir);

// Writes "[%Y-%m-%d %H:%M:%S] [Zuvra] {message}" and a line feed to standard output and the log file.
void log_ts(std::string_view message);

template <class... Args>
void log_ts(fmt::format_string<Args...> f, Args&&... args) {
  log_ts(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}

// Forgets the log file (tests).
void reset_log_for_tests();

}  // namespace zuvra
