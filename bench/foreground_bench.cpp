// The foreground read the detection loop makes once a second, on a private Xvfb with one active window.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "base/process_cache.h"
#include "detect/foreground.h"
#include "fakes/xvfb/xvfb.h"
#include "platform/idle_source.h"

namespace {

using zuvra::testing::XDesktop;
using zuvra::testing::XvfbServer;

// Times the foreground and idle reads against a real X server. The server and its window are made
// once, on the first call to desktop(), and shared by the benchmarks that need them; those check
// ok first and skip with an error when setup stopped early. They pass the display by name, so they
// still work after the no-display benchmark has removed DISPLAY from the process environment.
struct Desktop {
  XvfbServer server;
  std::unique_ptr<XDesktop> desktop;
  bool ok = false;
  Desktop() {
    if (!XvfbServer::installed() || !server.start()) return;
    desktop = std::make_unique<XDesktop>(server.display());
    const xcb_window_t w = desktop->create_window();
    desktop->set_utf8(w, "_NET_WM_NAME", "Inbox - Mail - Google Chrome");
    // This process's own id names a process that is alive for as long as the window is read.
    desktop->set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(::getpid()));
    desktop->set_class(w, "google-chrome", "Google-chrome");
    desktop->set_active(w);
    ok = true;
  }
};

// On exit the X client goes before the server, as members are destroyed in reverse order.
Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_ForegroundInfoFull(benchmark::State& state) {
  if (!desktop().ok) return state.SkipWithError("Xvfb is not available");
  auto source = zuvra::make_x11_foreground_source({.display = desktop().server.display()});
  // DoNotOptimize keeps the compiler from dropping a read whose result is unused.
  for (auto _ : state) benchmark::DoNotOptimize(zuvra::foreground_info_full(*source));
}
BENCHMARK(BM_ForegroundInfoFull)->Unit(benchmark::kMicrosecond);

// No window in front and no osascript on this system: the fallback must not start a child each time.
void BM_ForegroundInfoFullNoDisplay(benchmark::State& state) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::unsetenv("DISPLAY");
  // Made only after DISPLAY is unset, and given no display of its own.
  auto source = zuvra::make_x11_foreground_source();
  for (auto _ : state) benchmark::DoNotOptimize(zuvra::foreground_info_full(*source));
  zuvra::forget_missing_programs();
}
BENCHMARK(BM_ForegroundInfoFullNoDisplay)->Unit(benchmark::kMicrosecond);

void BM_IdleTime(benchmark::State& state) {
  if (!desktop().ok) return state.SkipWithError("Xvfb is not available");
  auto idle = zuvra::make_x11_idle_source(desktop().server.display());
  for (auto _ : state) benchmark::DoNotOptimize(idle->idle_time());
}
BENCHMARK(BM_IdleTime)->Unit(benchmark::kMicrosecond);

}  // namespace
