// One detection pass with fake desktop sources: the loop's own work once a second, with no step wired (the frame)
// and with the real program's routines.
#include <benchmark/benchmark.h>

#include <memory>

#include "account/account_state.h"
#include "engine/detection_loop.h"
#include "fakes/platform/fake_platform.h"
#include "session/shared_states.h"
#include "shell/run.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace {

using namespace zuvra;

struct Bench {
  testing::TempDir dir;
  testing::RecordingShell shell{dir.path()};
  App app{shell};
  DesktopSources sources;
  Routines routines;
  LoopState loop = new_loop_state();

  explicit Bench(bool in_session, bool wired = false) {
    if (wired) routines = program_routines();
    auto db = Storage::open(dir / "zuvra.db");
    if (!db) std::abort();
    AppSettings settings;
    settings.onboarding_complete = true;
    settings.quiet_hours_enabled = true;  // read every pass; outside them now
    settings.quiet_start = "03:00";
    settings.quiet_end = "03:01";
    register_session_states(app, std::move(db).value(), settings);
    app.manage<AccountState>(kAccountLockName, AccountState{.signed_in = true});
    auto fg = std::make_unique<testing::FakeForeground>();
    fg->window = ActiveWindow{"detection_loop.cpp - zuvra - Visual Studio Code", "Code", "/usr/share/code/code", 4242};
    sources.foreground = std::move(fg);
    sources.idle = std::make_unique<testing::FakeIdle>();
    sources.display = std::make_unique<testing::FakeDisplaySleep>();
    sources.accessibility = std::make_unique<testing::FakeAccessibility>();
    if (in_session) {
      app.state<Tracker>().with([](Tracker& t) { t.start_session("Code", 1, std::nullopt, "Code"); });
    }
  }
};

void BM_DetectionPass(benchmark::State& state) {
  Bench b(state.range(0) != 0);
  for (auto _ : state) detection_pass(b.app, b.routines, b.sources, b.loop);
}
BENCHMARK(BM_DetectionPass)->Arg(0)->Arg(1)->ArgName("in_session")->Unit(benchmark::kMicrosecond);

// The real program's steps, with a session running (the arming steps do not run then) or without one (an arming
// window that never starts a session: its target is out of reach).
void BM_DetectionPassWired(benchmark::State& state) {
  Bench b(state.range(0) != 0, true);
  b.app.state<AppSettings>().with([](AppSettings& s) {
    s.arm_minutes = 60;
    s.productivity_apps = {"code", "figma", "notion"};
    s.productivity_domains = {"github.com", "docs.rs", "cppreference.com/w/cpp"};
    s.distraction_domains = {"news.example.com"};
  });
  for (auto _ : state) detection_pass(b.app, b.routines, b.sources, b.loop);
  state.counters["list_reads"] = static_cast<double>(b.loop.lists.builds);
}
BENCHMARK(BM_DetectionPassWired)->Arg(0)->Arg(1)->ArgName("in_session")->Unit(benchmark::kMicrosecond);

}  // namespace
