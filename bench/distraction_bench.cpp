// One detection pass of an active session with a distraction in front and 200 temporary allows held, through the
// program's own routines.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "account/account_state.h"
#include "engine/detection_loop.h"
#include "fakes/platform/fake_platform.h"
#include "session/shared_states.h"
#include "shell/run.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace {

using namespace zuvra;

// Sets up a running session with Spotify in front and times detection_pass on it. The override is
// in place before the app and the loop state are made, so later members start on scripted time,
// and each timed round moves that clock on one second before its pass. Members are built top to
// bottom, since the shell needs the directory and the app needs the shell.
struct Bench {
  ScriptedClock clock{system_local(1'767'000'000'000'000'000)};
  ClockOverride use_clock{clock};
  testing::TempDir dir;
  testing::RecordingShell shell{dir.path()};
  App app{shell};
  DesktopSources sources;
  Routines routines = program_routines();
  LoopState loop = new_loop_state();

  Bench() {
    auto db = Storage::open(dir / "zuvra.db");
    if (!db) std::abort();
    AppSettings settings;
    settings.onboarding_complete = true;
    settings.ai_classification = false;
    register_session_states(app, std::move(db).value(), settings);
    app.manage<AccountState>(kAccountLockName, AccountState{.signed_in = true});
    auto fg = std::make_unique<testing::FakeForeground>();
    fg->window = ActiveWindow{"Spotify Premium", "Spotify", "/usr/share/spotify/spotify", 4242};
    sources.foreground = std::move(fg);
    sources.idle = std::make_unique<testing::FakeIdle>();
    sources.display = std::make_unique<testing::FakeDisplaySleep>();
    sources.accessibility = std::make_unique<testing::FakeAccessibility>();
    // The tracker's session carries the id of a real row, so writes made under that id have a
    // session to belong to.
    const int64_t id = app.state<Storage>().with(
        [](Storage& s) { return s.insert("INSERT INTO sessions (start_time) VALUES ('2026-01-01T09:00:00+00:00')").value(); });
    app.state<Tracker>().with([&](Tracker& t) {
      t.start_session("Code", id, std::nullopt, "Code");
      // Ten years is 315,360,000 s, and a pass moves the clock by 1 s, so no allow expires during
      // a run.
      const LocalTime later = add_secs(clock.now_local(), 10 * 365 * 86400);
      for (int i = 0; i < 200; ++i) {
        // The keys run from Site0.example to Site199.example, and none names the app in front.
        const std::string key = "Site" + std::to_string(i) + ".example";
        t.temp_allows[key] = later;
        t.temp_allow_minutes[key] = 30;
        t.temp_allow_used.insert(key);
      }
    });
  }
};

void BM_PassWithDistractionAnd200Allows(benchmark::State& state) {
  Bench b;
  // A pass a second, as the loop makes them: the distraction opens after its grace and stays open.
  for (auto _ : state) {
    b.clock.advance_secs(1);
    detection_pass(b.app, b.routines, b.sources, b.loop);
  }
  // Read once after the last pass: 1 means a distraction was still open then, 0 that the run ended
  // without one.
  state.counters["open"] = b.app.state<Tracker>().with([](Tracker& t) { return t.distraction_since ? 1 : 0; });
}
BENCHMARK(BM_PassWithDistractionAnd200Allows)->Unit(benchmark::kMicrosecond);

}  // namespace
