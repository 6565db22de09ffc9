// Background threads that nobody joins: each runs one body and ends with it, or with the process.
#pragma once

#include <functional>

namespace zuvra {

// Starts `body` on a detached thread. Throws std::runtime_error("failed to spawn thread") when the system cannot
// start one. An exception that leaves the body (a poisoned lock, a thread that could not be started) ends that
// thread alone, after one line on standard error with its message.
void spawn_thread(std::function<void()> body);

// Names the calling thread (at most 15 bytes are kept), so ps, top and perf tell the program's threads apart.
void name_this_thread(const char* name);

}  // namespace zuvra
