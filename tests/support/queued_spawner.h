// A Spawner for tests: background jobs wait in a queue until the test runs them, on its own thread, in order.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "shell/spawner.h"

namespace zuvra::testing {

class QueuedSpawner : public Spawner {
 public:
  void spawn(std::function<void()> job) override {
    std::lock_guard<std::mutex> l(mutex_);
    jobs_.push_back(std::move(job));
  }

  size_t pending() const {
    std::lock_guard<std::mutex> l(mutex_);
    return jobs_.size();
  }

  // Runs the jobs queued so far and any they queue; returns how many ran.
  size_t run_all() {
    size_t ran = 0;
    while (auto job = take()) {
      job();
      ++ran;
    }
    return ran;
  }

  // Drops the queued jobs without running them.
  void discard() {
    std::lock_guard<std::mutex> l(mutex_);
    jobs_.clear();
  }

 private:
  std::function<void()> take() {
    std::lock_guard<std::mutex> l(mutex_);
    if (jobs_.empty()) return {};
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace zuvra::testing
