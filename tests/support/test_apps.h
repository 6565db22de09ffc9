// Applications for tests of the enforced break: real processes the test starts itself, each a copy of `sleep`
// under a file name of the test's choosing (so its executable path says what it is). They are started through a
// short-lived middle process, so they are not descendants of the test (the program under test never freezes its
// own family); they are ended with SIGKILL through the same checked signal path the program uses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process_ref.h"

namespace zuvra::testing {

class TestApp {
 public:
  // Copies /bin/sleep to `dir`/`file_name` (once) and starts it.
  TestApp(const std::filesystem::path& dir, const std::string& file_name);
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  int32_t pid() const { return ref_.pid; }
  const ProcessRef& ref() const { return ref_; }
  const std::filesystem::path& exe() const { return exe_; }

  // The process state letter of /proc/<pid>/stat ('S' sleeping, 'T' stopped, ...); 0 when gone.
  char state() const;
  bool stopped() const;
  // Waits until the process is stopped (or running, with false) for at most `patience`.
  bool becomes_stopped(bool stopped, std::chrono::milliseconds patience = std::chrono::seconds(3)) const;
  // Ends it now (the pid may then be reused by another process).
  void end();

 private:
  std::filesystem::path exe_;
  ProcessRef ref_;
};

// A fake `pactl` in `dir` that lists the given processes as playing sound (sink inputs) and records nothing.
std::filesystem::path write_fake_pactl(const std::filesystem::path& dir, const std::vector<int32_t>& playing);

}  // namespace zuvra::testing
