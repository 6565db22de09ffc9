#include "base/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zuvra::testing {
namespace {

TEST(Wakeup, AWakeBetweenTheLookAndTheWaitIsNotSleptThrough) {
  Wakeup w;
  const uint64_t seen = w.wakes();
  w.wake();  // came after the sleeper looked, before it waits
  EXPECT_TRUE(w.wait_after(seen));
  EXPECT_EQ(w.wakes(), seen + 1);
}

TEST(Wakeup, ASleeperWakesOnAWakeAndEndsOnStop) {
  Wakeup w;
  std::atomic<int> rounds{0};
  uint64_t seen = w.wakes();
  std::thread sleeper([&] {
    while (w.wait_after(seen)) {
      seen = w.wakes();
      ++rounds;
    }
  });
  w.wake();
  while (rounds.load() == 0) std::this_thread::yield();
  w.stop();
  sleeper.join();
  EXPECT_TRUE(w.stopped());
  EXPECT_FALSE(w.sleep_for(std::chrono::hours(1)));  // returns at once once stopped
  EXPECT_FALSE(w.wait_after(w.wakes()));
}

}  // namespace
}  // namespace zuvra::testing
