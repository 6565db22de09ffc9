// A value behind a named mutex. When an exception leaves a locked section the value may be half-changed, so the
// lock is marked poisoned for good: whoever locks it afterwards gets PoisonedLock carrying the lock's name.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace zuvra {

class PoisonedLock : public std::runtime_error {
 public:
  explicit PoisonedLock(const std::string& name) : std::runtime_error(name) {}
};

template <class T>
class Guarded {
 public:
  // Access while locked; marks the lock poisoned when destroyed by an exception unwinding past it.
  class Locked {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    ~Locked() {
      if (owner_ != nullptr) {
        if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_ = true;
        owner_->mutex_.unlock();
      }
    }
    Locked(Locked&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked& operator=(Locked&&) = delete;

   private:
    friend class Guarded;
    explicit Locked(Guarded* owner) : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_at_lock_;
  };

  template <class... Args>
  explicit Guarded(std::string name, Args&&... args) : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is free; throws PoisonedLock when it is poisoned.
  Locked lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      throw PoisonedLock(name_);
    }
    return Locked(this);
  }

  // Runs f(value) under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    Locked l = lock();
    return std::forward<F>(f)(*l);
  }

  bool poisoned() {
    std::lock_guard<std::mutex> g(mutex_);
    return poisoned_;
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace zuvra
