#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
};

std::atomic<LogSink*> g_sink{nullptr};

LogSink& sink() {
  static LogSink s;
  g_sink.store(&s, std::memory_order_release);
  return s;
}

// Writes all of `data`, retrying short writes; gives up silently on an error.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void set_log_dir(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "zuvra.log";
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    ::rename(file.c_str(), (dir / "zuvra.log.1").c_str());
  }
  // The log holds window titles and addresses: only its owner may read it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
}

void log_ts(std::string_view message) {
  std::string line = "[" + format_log_time(clock().now_local()) + "] [Zuvra] ";
  line.append(message);
  line.push_back('\n');
  write_all(STDOUT_FILENO, line);
  LogSink* s = g_sink.load(std::memory_order_acquire);
  if (s == nullptr) return;
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->fd >= 0) write_all(s->fd, line);
}

void reset_log_for_tests() {
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

}  // namespace zuvra
