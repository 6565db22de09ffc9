// Threads made as jobs need them, up to a limit; one left idle for a while ends, so an idle pool keeps none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zuvra {

class GrowingPool {
 public:
  // `name`: the threads' (at most 15 bytes), or nullptr.
  GrowingPool(size_t max, const char* name, std::chrono::seconds idle_limit = std::chrono::seconds(15));
  ~GrowingPool();
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  // False once shut down (the job is not run).
  bool enqueue(std::function<void()> fn);

  // Runs the jobs still queued, then ends every thread.
  void shutdown();

 private:
  void work(size_t id);
  void reap(std::unique_lock<std::mutex>& l);

  const size_t max_;
  const char* const name_;
  const std::chrono::seconds idle_limit_;
  std::mutex mutex_;
  std::condition_variable wake_, ended_;
  std::deque<std::function<void()>> jobs_;
  std::map<size_t, std::thread> threads_;
  std::vector<size_t> finished_;
  size_t next_id_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zuvra
