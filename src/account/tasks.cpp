/*
 * Wraps each job in one guard against poisoned locks, then gives it to a registered TaskRunner or,
 * without one, to a detached thread.
 */
#include "account/tasks.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "base/guarded.h"
#include "base/log.h"

namespace zuvra {

void start_task(const App& app, std::function<void()> job) {
  auto guarded = [job = std::move(job)] {
    try {
      job();
    } catch (const PoisonedLock& e) {
      log_ts("Background task stopped: {} poisoned", e.what());
    }
  };
  if (auto* runner = app.try_service<TaskRunner>(); runner != nullptr && runner->start) {
    runner->start(std::move(guarded));
    return;
  }
  // Catches a failed start only; the job's exceptions arise on its own thread.
  try {
    std::thread(std::move(guarded)).detach();
  } catch (const std::system_error&) {
    log_ts("failed to spawn thread");
    std::abort();
  }
}

}  // namespace zuvra
