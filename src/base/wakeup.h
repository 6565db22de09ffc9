// A background thread's alarm: it sleeps until someone says that what it waits for may have changed, or for a
// while, and learns when it must end. Replaces a fixed-period poll for threads that have nothing to do most of the
// time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zuvra {

class Wakeup {
 public:
  // Something the sleeper depends on may have changed. Callable from any thread.
  void wake();
  // The sleeper ends: every wait returns false from now on.
  void stop();
  bool stopped() const;

  // How many wakes there have been. Take it before looking at the state, then wait_after() with it, so a change
  // made between the look and the wait is never slept through.
  uint64_t wakes() const;
  // Sleeps until a wake after `seen` (at once when one came already). False once stopped.
  bool wait_after(uint64_t seen);
  // The same, sleeping no later than `until`.
  bool wait_after(uint64_t seen, std::chrono::steady_clock::time_point until);
  // Sleeps for `period`, cut short only by stop(). False once stopped.
  bool sleep_for(std::chrono::nanoseconds period);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t wakes_ = 0;
  bool stopped_ = false;
};

}  // namespace zuvra
