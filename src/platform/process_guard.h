// Signals to the user's other processes, with the checks that keep a signal from reaching the wrong one. A signal
// is only ever sent to a process id above 1 that is not this process, nor one of its ancestors or descendants, that
// belongs to this user and whose start time is still the one recorded when it was chosen. The check and the signal
// go through one pidfd, so a process that ends in between cannot hand its id to another that then gets the signal.
#pragma once

#include <cstdint>
#include <optional>

#include "base/process_ref.h"

namespace zuvra {

// The process's start time (clock ticks after boot), or nothing when there is no such process.
std::optional<uint64_t> process_start_time(int32_t pid);
// Its parent's id, or nothing.
std::optional<int32_t> parent_pid(int32_t pid);
// The process as it runs now (its current start time), or nothing.
std::optional<ProcessRef> process_ref(int32_t pid);

// This process, one of its ancestors or one of its descendants.
bool is_own_family(int32_t pid);
// Owned by the user this process runs as.
bool same_user(int32_t pid);

// A hold on one process that stays bound to it: once the process ends, its signals go nowhere.
class ProcessHandle {
 public:
  // Opens the process when every check above passes; nothing otherwise.
  static std::optional<ProcessHandle> open(const ProcessRef& ref);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // False when the process has ended (or the signal was refused).
  bool signal(int signo) const;
  const ProcessRef& ref() const { return ref_; }

 private:
  ProcessHandle(ProcessRef ref, int fd) : ref_(ref), fd_(fd) {}
  ProcessRef ref_;
  int fd_ = -1;
};

// Opens, signals and lets go: false when a check refused or the process is gone.
bool signal_checked(const ProcessRef& ref, int signo);

}  // namespace zuvra
