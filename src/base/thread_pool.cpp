#include "base/thread_pool.h"

#include "base/threads.h"

namespace zuvra {

GrowingPool::GrowingPool(size_t max, const char* name, std::chrono::seconds idle_limit)
    : max_(max), name_(name), idle_limit_(idle_limit) {}

GrowingPool::~GrowingPool() { shutdown(); }

bool GrowingPool::enqueue(std::function<void()> fn) {
  std::unique_lock<std::mutex> l(mutex_);
  reap(l);
  if (stopping_) return false;
  jobs_.push_back(std::move(fn));
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    const size_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id] { work(id); }));
  } else {
    wake_.notify_one();
  }
  return true;
}

void GrowingPool::shutdown() {
  std::unique_lock<std::mutex> l(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(l, [this] { return finished_.size() == threads_.size(); });
  reap(l);
}

void GrowingPool::work(size_t id) {
  if (name_ != nullptr) name_this_thread(name_);
  std::unique_lock<std::mutex> l(mutex_);
  while (true) {
    ++idle_;
    const bool woke = wake_.wait_for(l, idle_limit_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty() && (!woke || stopping_)) break;
    if (jobs_.empty()) continue;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    job();
    l.lock();
  }
  finished_.push_back(id);
  ended_.notify_all();
}

// Joins the threads that have ended.
void GrowingPool::reap(std::unique_lock<std::mutex>& l) {
  std::vector<std::thread> done;
  for (size_t id : finished_) {
    done.push_back(std::move(threads_.at(id)));
    threads_.erase(id);
  }
  finished_.clear();
  l.unlock();
  for (auto& t : done) t.join();
  l.lock();
}

}  // namespace zuvra
