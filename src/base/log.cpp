#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/time_text.h"

namespace zuvra {

namespace {

constexpr off_t kRotateAbove = 2 * 1024 * 1024;

struct LogSink {
  std::mutex mutex;
  int fd = -1;
  bool warned = false;  // the one word on standard error about a log file that fails has been said
};

std::atomic<LogSink*> g_sink{nullptr};

LogSink& sink() {
  static LogSink s;
  g_sink.store(&s, std::memory_order_release);
  return s;
}

// Writes all of `data`, retrying short writes; the error number of a write that fails, else 0.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string stamped(std::string_view message) {
  std::string line = "[" + format_log_time(clock().now_local()) + "] [Zuvra] ";
  line.append(message);
  line.push_back('\n');
  return line;
}

// Says once on standard error that the log file fails (called with the sink's mutex held).
void warn_once(LogSink& s, std::string_view what, int error) {
  if (s.warned) return;
  s.warned = true;
  write_all(STDERR_FILENO, stamped(fmt::format("{} ({}): logging to standard output only", what, std::strerror(error))));
}

}  // namespace

void set_log_dir(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "zuvra.log";
  int rotate_error = 0;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && st.st_size > kRotateAbove &&
      ::rename(file.c_str(), (dir / "zuvra.log.1").c_str()) != 0) {
    rotate_error = errno;
  }
  // The log holds window titles and addresses: only its owner may read it, also when an older file was looser.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const int open_error = errno;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  if (fd < 0) {
    warn_once(s, "Log file " + file.string() + " cannot be opened", open_error);
  } else if (rotate_error != 0) {
    warn_once(s, "Log file " + file.string() + " cannot be rotated", rotate_error);
  }
}

void log_ts(std::string_view message) {
  const std::string line = stamped(message);
  write_all(STDOUT_FILENO, line);
  LogSink* s = g_sink.load(std::memory_order_acquire);
  if (s == nullptr) return;
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->fd < 0) return;
  if (const int error = write_all(s->fd, line); error != 0) warn_once(*s, "Log file cannot be written", error);
}

void reset_log_for_tests() {
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.warned = false;
}

}  // namespace zuvra
