/*
 * Sends signals to one particular process rather than to whatever now holds its pid. A ProcessRef
 * pairs a pid with its start time from /proc, since a pid alone can be reused; ProcessHandle::open
 * checks the pair and pins the process with a pidfd, through which signal() then sends. Opening
 * also refuses this process, its relatives found by parent links, pid 1 and other users'
 * processes.
 */
#include "platform/process_guard.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"

namespace zuvra {

namespace {

constexpr int kMaxDepth = 4096;  // a parent chain longer than this is not followed further

// The fields of /proc/<pid>/stat after the command name, from the state (field 3) on.
std::optional<std::vector<std::string>> stat_fields(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or ')': in "7 (a) b) S 1"
  // only the last ')' ends it, which leaves "S" and "1".
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  size_t at = close + 1;
  while (at < text->size()) {
    while (at < text->size() && (*text)[at] == ' ') ++at;
    const size_t end = text->find_first_of(" \n", at);
    if (end == at) break;
    fields.push_back(text->substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end;
    if ((*text)[at] == '\n') break;
  }
  return fields;
}

template <class T>
std::optional<T> number_field(int32_t pid, size_t index) {
  const auto fields = stat_fields(pid);
  if (!fields || fields->size() <= index) return std::nullopt;
  try {
    size_t used = 0;
    const unsigned long long v = std::stoull((*fields)[index], &used);
    if (used != (*fields)[index].size()) return std::nullopt;
    return static_cast<T>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int open_pidfd(int32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool passes_checks(int32_t pid) {
  return pid > 1 && pid != ::getpid() && !is_own_family(pid) && same_user(pid);
}

}  // namespace

// The fields begin at number 3, so index 19 is field 22, the start time in clock ticks since boot.
std::optional<uint64_t> process_start_time(int32_t pid) { return number_field<uint64_t>(pid, 19); }

// Index 1 is field 4, the parent's pid.
std::optional<int32_t> parent_pid(int32_t pid) { return number_field<int32_t>(pid, 1); }

std::optional<ProcessRef> process_ref(int32_t pid) {
  const auto start = process_start_time(pid);
  if (!start) return std::nullopt;
  return ProcessRef{pid, *start};
}

// Follows parent links up from this process and then up from pid. Either walk stops at pid 1, at a
// process whose stat cannot be read, or after kMaxDepth steps.
bool is_own_family(int32_t pid) {
  const int32_t self = ::getpid();
  if (pid == self) return true;
  // An ancestor of this process.
  int32_t p = self;
  for (int i = 0; i < kMaxDepth && p > 1; ++i) {
    const auto parent = parent_pid(p);
    if (!parent) break;
    if (*parent == pid) return true;
    p = *parent;
  }
  // A descendant: this process is among its ancestors.
  p = pid;
  for (int i = 0; i < kMaxDepth && p > 1; ++i) {
    const auto parent = parent_pid(p);
    if (!parent) break;
    if (*parent == self) return true;
    p = *parent;
  }
  return false;
}

bool same_user(int32_t pid) {
  if (pid <= 0) return false;
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

std::optional<ProcessHandle> ProcessHandle::open(const ProcessRef& ref) {
  if (!passes_checks(ref.pid)) return std::nullopt;
  const int fd = open_pidfd(ref.pid);
  if (fd < 0) return std::nullopt;
  // Checked after the pidfd is open: a process that ended and whose id was taken since has another start time.
  if (process_start_time(ref.pid) != ref.start_time || !passes_checks(ref.pid)) {
    ::close(fd);
    return std::nullopt;
  }
  return ProcessHandle(ref, fd);
}

// Leaves -1 behind, so the moved-from handle closes nothing and its signal() returns false.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : ref_(other.ref_), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    ref_ = other.ref_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::signal(int signo) const {
  if (fd_ < 0) return false;
  // The pidfd keeps naming the process it was opened for, so a signal after that process is gone
  // fails instead of reaching a new holder of the pid.
  return ::syscall(SYS_pidfd_send_signal, fd_, signo, nullptr, 0) == 0;
}

bool signal_checked(const ProcessRef& ref, int signo) {
  const auto handle = ProcessHandle::open(ref);
  return handle && handle->signal(signo);
}

}  // namespace zuvra
