// One pass of the detection loop's window work: push a sample into a full window, then ask for the verdict.
#include <benchmark/benchmark.h>

#include "session/window.h"

namespace {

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
  for (auto _ : state) {
    w.push(sample(i++));
    t = zuvra::add_secs(t, 1);
    benchmark::DoNotOptimize(w.verdict());
  }
}
BENCHMARK(BM_PushAndVerdict);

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
