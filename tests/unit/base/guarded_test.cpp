/*
 * Checks a value reached through its lock, and what an exception does to that lock. One that
 * leaves the locked section poisons it, and later lockers get PoisonedLock with the lock's name;
 * one caught inside, or begun elsewhere, does not.
 */
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace zuvra {
namespace {

TEST(Guarded, ExceptionInsideALockedSectionPoisonsItForEveryLaterLocker) {
  Guarded<int> g("tracker lock", 1);
  EXPECT_THROW(g.with([](int& v) {
    v = 2;
    throw std::runtime_error("half done");
  }),
               std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  // Twice, because being refused once must not clear the mark.
  for (int i = 0; i < 2; ++i) {
    try {
      g.lock();
      FAIL() << "locking a poisoned lock must throw";
    } catch (const PoisonedLock& e) {
      EXPECT_STREQ(e.what(), "tracker lock");
    }
  }
}

TEST(Guarded, ExceptionCaughtInsideTheSectionDoesNotPoison) {
  Guarded<int> g("settings lock", 0);
  {
    auto l = g.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
    *l = 5;
  }
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(g.with([](int& v) { return v; }), 5);
}

TEST(Guarded, LockedInsideAnUnwindingDestructorButReleasedCleanlyStaysHealthy) {
  Guarded<int> g("storage lock", 0);
  struct Unlocker {
    Guarded<int>* g;
    // Runs while an exception is already in flight, so only one that leaves this section may
    // count.
    ~Unlocker() { g->with([](int& v) { ++v; }); }
  };
  try {
    Unlocker u{&g};
    throw std::runtime_error("elsewhere");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(g.with([](int& v) { return v; }), 1);
}

TEST(Guarded, SerialisesThreads) {
  Guarded<long> g("anchor lock", 0L);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      // The temporary from lock() lasts until the end of the statement, so the whole increment is
      // guarded.
      for (int i = 0; i < 10000; ++i) ++*g.lock();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(*g.lock(), 40000);
}

}  // namespace
}  // namespace zuvra
