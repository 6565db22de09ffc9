// The guardian of an enforced break: a small process of its own (the program zuvra-guardian) that holds the frozen
// applications and continues every one of them when the program dies for any reason, kill -9 included. It reads
// the processes to hold on its standard input, answers with those it holds, and then waits: the end of its input
// without a word of farewell (the program died) or a termination signal makes it continue them all and leave;
// "done" (the program ended the break itself) makes it leave quietly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/process_ref.h"

namespace zuvra {

class BreakGuardian {
 public:
  // Starts the guardian with the processes to hold and waits for its answer. Nothing when it could not be
  // started or did not answer in time (it is then told to leave).
  static std::unique_ptr<BreakGuardian> start(const std::filesystem::path& program,
                                              const std::vector<ProcessRef>& targets,
                                              std::chrono::milliseconds patience = std::chrono::seconds(3));
  ~BreakGuardian();
  BreakGuardian(const BreakGuardian&) = delete;
  BreakGuardian& operator=(const BreakGuardian&) = delete;

  // The processes it holds (those of the list it could open), in list order.
  const std::vector<ProcessRef>& held() const { return held_; }
  pid_t pid() const { return pid_; }

  // The break ended: the guardian leaves without a signal. Idempotent.
  void release();

 private:
  BreakGuardian(pid_t pid, int to_guardian) : pid_(pid), to_guardian_(to_guardian) {}
  pid_t pid_ = -1;
  int to_guardian_ = -1;
  std::vector<ProcessRef> held_;
};

// The guardian program's body on its standard input and output; returns its exit code.
int run_break_guardian(int in_fd, int out_fd);

// The guardian beside this program's executable.
std::filesystem::path guardian_beside_program();

}  // namespace zuvra
