// The short one-job threads of the account code: each push, opt-in call, count report and token refresh runs on a
// thread of its own that nobody waits for.
#pragma once

#include <functional>

#include "app/app.h"

namespace zuvra {

// Starts a job on a thread of its own. Provided as a service where the threads must be kept (tests join them);
// without it each job runs on a detached thread.
struct TaskRunner {
  std::function<void(std::function<void()>)> start;
};

// Runs `job` on a short thread of its own and returns at once. A poisoned shared lock ends only that thread, with
// a log line. A thread that cannot be started stops the program ("failed to spawn thread").
void start_task(const App& app, std::function<void()> job);

}  // namespace zuvra
