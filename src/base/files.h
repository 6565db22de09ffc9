// Files that hold the user's data: private by default, replaced atomically.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zuvra {

// Creates the directory and its missing parents; the last one is made (or tightened to) 0700.
bool ensure_private_dir(const std::filesystem::path& dir);

// Replaces the file's contents atomically: a temp file beside it (0600 or `mode`), written, fsynced, renamed over
// the target, and the directory fsynced. Returns false on any failure, leaving the old file in place.
bool write_file_atomic(const std::filesystem::path& file, std::string_view data, unsigned mode = 0600);

// Creates the file 0600 when missing (an existing file keeps its contents and is tightened to 0600).
bool create_private_file(const std::filesystem::path& file);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

// The permission bits of a path (tests and checks), or nothing when it does not exist.
std::optional<unsigned> file_mode(const std::filesystem::path& path);

// Writes all of `data` to the descriptor, again after an interruption: to a socket without SIGPIPE (a peer that has
// left must not end the program), else as a plain write. False when the descriptor takes no more.
bool write_all(int fd, std::string_view data);

}  // namespace zuvra
