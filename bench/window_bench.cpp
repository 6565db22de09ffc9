// One pass of the detection loop's window work: push a sample into a full window, then ask for the verdict. The
// allocations a pass makes are counted (operator new of this program), as "allocs" per pass.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "session/window.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Counts the allocations of the timed loop, per iteration.
struct AllocationCount {
  explicit AllocationCount(benchmark::State& state) : state_(state), start_(allocations.load()) {}
  ~AllocationCount() {
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }
  benchmark::State& state_;
  long start_;
};

using zuvra::Sample;
using zuvra::Tier;

void BM_PushAndVerdict(benchmark::State& state) {
  zuvra::Window w;
  zuvra::LocalTime t{1'740'992'707'000'000'000, 3600};
  const char* domains[] = {"github.com", "docs.rs", "youtube.com", "stackoverflow.com", ""};
  const Tier tiers[] = {Tier::Work, Tier::Work, Tier::Distraction, Tier::Neutral, Tier::Work};
  // A realistic mix: mostly one anchor, short visits elsewhere.
  auto sample = [&](int i) {
    const int k = (i / 20) % 5 == 2 ? 2 : (i % 40 < 30 ? 0 : (i % 40 < 35 ? 1 : (i % 2 ? 3 : 4)));
    return Sample{"Google Chrome", domains[k], t, i % 3 != 0, tiers[k]};
  };
  int i = 0;
  for (; i < 301; ++i, t = zuvra::add_secs(t, 1)) w.push(sample(i));
  AllocationCount count(state);
  for (auto _ : state) {
    w.push(sample(i++));
    t = zuvra::add_secs(t, 1);
    benchmark::DoNotOptimize(w.verdict());
  }
}
BENCHMARK(BM_PushAndVerdict);

// A pass when nothing changed: the same activity in front, its verdict and the passes it earns. No allocation.
void BM_UnchangedPass(benchmark::State& state) {
  zuvra::Window w;
  zuvra::LocalTime t{1'740'992'707'000'000'000, 3600};
  for (int i = 0; i < 301; ++i, t = zuvra::add_secs(t, 1)) {
    const bool visit = i >= 100 && i < 110;  // one short visit: no pass earned
    w.push(Sample{"Google Chrome", visit ? "reddit.com" : "github.com", t, true, visit ? Tier::Distraction : Tier::Work});
  }
  AllocationCount count(state);
  for (auto _ : state) {
    w.push(Sample{"Google Chrome", "github.com", t, true, Tier::Work});
    t = zuvra::add_secs(t, 1);
    benchmark::DoNotOptimize(w.verdict());
    benchmark::DoNotOptimize(w.earning_a_pass());
  }
}
BENCHMARK(BM_UnchangedPass);

void BM_EarningAPass(benchmark::State& state) {
  zuvra::Window w;
  zuvra::LocalTime t{1'740'992'707'000'000'000, 3600};
  for (int i = 0; i < 301; ++i, t = zuvra::add_secs(t, 1)) {
    const bool visit = i % 50 >= 40;
    w.push(Sample{"Google Chrome", visit ? "reddit.com" : "github.com", t, true, visit ? Tier::Distraction : Tier::Work});
  }
  for (auto _ : state) benchmark::DoNotOptimize(w.earning_a_pass());
}
BENCHMARK(BM_EarningAPass);

}  // namespace
