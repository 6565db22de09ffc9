#include "base/wakeup.h"

namespace zuvra {

void Wakeup::wake() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    ++wakes_;
  }
  cv_.notify_all();
}

void Wakeup::stop() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::stopped() const {
  std::lock_guard<std::mutex> l(mutex_);
  return stopped_;
}

uint64_t Wakeup::wakes() const {
  std::lock_guard<std::mutex> l(mutex_);
  return wakes_;
}

bool Wakeup::wait_after(uint64_t seen) {
  std::unique_lock<std::mutex> l(mutex_);
  cv_.wait(l, [&] { return stopped_ || wakes_ != seen; });
  return !stopped_;
}

bool Wakeup::wait_after(uint64_t seen, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> l(mutex_);
  cv_.wait_until(l, until, [&] { return stopped_ || wakes_ != seen; });
  return !stopped_;
}

bool Wakeup::sleep_for(std::chrono::nanoseconds period) {
  std::unique_lock<std::mutex> l(mutex_);
  cv_.wait_for(l, period, [&] { return stopped_; });
  return !stopped_;
}

}  // namespace zuvra
