// Running a program that may not exist on this system (osascript has no Linux build): once a program was not found,
// it is not started again for a while, so a missing program costs no child process on a once-a-second path.
#pragma once

#include <string>
#include <vector>

#include "base/process.h"

namespace zuvra {

// Like run_process, but remembers a program that could not be found. The memory is keyed by the program's name and
// the value of PATH (a caller that changes PATH is seen at once); a remembered absence is checked again, by looking
// at PATH without starting anything, once a minute. A remembered program reads as not started.
ProcessResult run_if_installed(const std::vector<std::string>& argv, const RunOptions& options = {});

// Like spawn_detached, with the same memory of missing programs. False when the program was not started.
bool spawn_if_installed(const std::vector<std::string>& argv);

// Forgets every remembered absence (tests).
void forget_missing_programs();

}  // namespace zuvra
