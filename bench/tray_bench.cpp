// Drawing the tray's images: every kind of icon, and one frame of the distraction pulse (the pulse loop draws one
// about every 90 ms while it runs).
#include <benchmark/benchmark.h>

#include "shell/tray_icon.h"

namespace {

using namespace zuvra;

void BM_MakeIcon(benchmark::State& state) {
  const auto kind = static_cast<TrayVisual::Kind>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(make_icon(kind, 0.63f));
}
BENCHMARK(BM_MakeIcon)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

void BM_PulseFrame(benchmark::State& state) {
  uint8_t level = 60;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pulse_icon(level, true));
    level = static_cast<uint8_t>(level + 7);
  }
}
BENCHMARK(BM_PulseFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
