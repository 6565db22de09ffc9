/*
 * Writes data to disk so that a reader of the target sees either the old contents or the new, and
 * applies permissions explicitly instead of relying on the umask. Replacement goes through a
 * sibling temp file, filled by the same write loop that also serves sockets. Failures come back as
 * false or an empty optional.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

namespace zuvra {

namespace {

void fsync_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which means the current directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

bool write_file_atomic(const std::filesystem::path& file, std::string_view data, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::filesystem::path tmp = file.parent_path() / ("." + file.filename().string() + "." +
                                                          std::to_string(rng() % 1'000'000'000) + ".tmp");
  // O_EXCL makes a name collision fail instead of sharing another writer's temp file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  ::fchmod(fd, static_cast<mode_t>(mode));
  // Data must reach the disk before the rename exposes it under the target's name.
  const bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  fsync_dir(file.parent_path());
  return true;
}

bool create_private_file(const std::filesystem::path& file) {
  // Without O_TRUNC, existing contents survive.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets failbit on `ss`, not `in`, so it yields an empty string.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<unsigned> file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool write_all(int fd, std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    // Nothing was sent yet, so the same bytes are retried with write().
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace zuvra
