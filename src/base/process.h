// Child processes: an argument list (never a shell), output read as UTF-8, a time limit, and no zombies left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zuvra {

struct ProcessResult {
  bool started = false;         // false when the program could not be started (missing, not executable)
  bool timed_out = false;       // the time limit passed; the child was killed
  std::optional<int> exit_code; // set when the child exited normally
  std::optional<int> signal;    // set when the child was ended by a signal
  std::string out;              // standard output, invalid UTF-8 replaced
  std::string err;              // standard error, invalid UTF-8 replaced

  bool success() const { return exit_code && *exit_code == 0; }
};

struct RunOptions {
  std::chrono::milliseconds timeout{10'000};
  std::optional<std::string> input;  // written to the child's standard input, then closed; /dev/null when absent
};

// Runs argv[0] (looked up on PATH when it has no slash) with the arguments and waits for it to end or time out.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts argv[0] without waiting. The child is reaped in the background when it ends.
// Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// Sends `signo` to the process `pid` and says whether it was sent. Refuses every pid <= 0: kill(0) signals the
// whole process group and kill(-1) every process the user may signal, which is never what a caller holding a
// child's id (or a failed spawn's -1) means. Every signal this program or its tests send goes through here.
bool signal_process(pid_t pid, int signo);

// Whether a program of that name is on PATH (or, with a slash, exists and is executable).
bool program_exists(const std::string& name);

}  // namespace zuvra
