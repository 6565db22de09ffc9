// Where short background jobs run (a lookup, a push): a detached thread of their own, unless the App provides a
// Spawner service in its place, as tests do to run the jobs when they choose.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/app.h"

namespace zuvra {

class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual void spawn(std::function<void()> job) = 0;
};

// Runs `job` on a new detached thread. An exception that leaves the job (a poisoned lock) ends that thread only;
// its message goes to standard error. A thread that cannot be started throws "failed to spawn thread".
inline void spawn_thread(std::function<void()> job) {
  try {
    std::thread([job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "background thread stopped: %s\n", e.what());
      }
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

// Runs `job` through the App's Spawner when one is provided, else on a detached thread of its own.
inline void spawn_job(const App& app, std::function<void()> job) {
  if (auto* spawner = app.try_service<Spawner>()) {
    spawner->spawn(std::move(job));
  } else {
    spawn_thread(std::move(job));
  }
}

}  // namespace zuvra
