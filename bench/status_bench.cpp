// The status snapshot the popup polls once a second, through the dispatcher as the bridge calls it.
#include <benchmark/benchmark.h>

#include "account/account_state.h"
#include "app/dispatcher.h"
#include "engine/status.h"
#include "session/shared_states.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace {

using namespace zuvra;

// Times the dispatch of "get_status" with its answer, and nothing else: the database, states and
// session are built once before the loop. The argument, 0 or 1, becomes the signed-in flag, so the
// two runs compare the same snapshot without and with an account.
void BM_GetStatusThroughTheDispatcher(benchmark::State& state) {
  testing::TempDir dir;
  testing::RecordingShell shell{dir.path()};
  App app{shell};
  auto db = Storage::open(dir / "zuvra.db");
  // The states registered below take the opened database, so there is nothing to measure without
  // it.
  if (!db) std::abort();
  AppSettings settings;
  settings.onboarding_complete = true;
  settings.break_minutes = 45;
  register_session_states(app, std::move(db).value(), settings);
  app.manage<AccountState>(kAccountLockName, AccountState{.signed_in = state.range(0) != 0});
  // A session an hour in, with a running distraction, allows and a dozen activities.
  app.state<Tracker>().with([](Tracker& t) {
    // Read once, so the offsets below keep their distances: the session began 3600 s before this
    // instant, the candidate 40 s and the distraction 30 s.
    const LocalTime now = zuvra::clock().now_local();
    t.start_session("Code", 1, add_secs(now, -3600), "Code");
    t.current_app = "Firefox";
    t.current_display = "Some video";
    t.current_url = "https://www.youtube.com/watch?v=abc&t=10";
    t.candidate_since = add_secs(now, -40);
    t.distraction_since = add_secs(now, -30);
    // Twelve entries from 0 s for site0.com up to 660 s for site11.com.
    for (int i = 0; i < 12; ++i) t.app_secs["site" + std::to_string(i) + ".com"] = 60 * i;
    for (int i = 0; i < 3; ++i) t.temp_allows["allowed" + std::to_string(i) + ".com"] = add_secs(now, 600 - i);
    t.distraction_sources = {{"youtube.com", "builtin"}, {"reddit.com", "you"}};
  });
  Dispatcher commands;
  register_status_commands(commands);
  const json args = json::object();
  for (auto _ : state) {
    auto answer = commands.dispatch(app, "get_status", args);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_GetStatusThroughTheDispatcher)->Arg(0)->Arg(1)->ArgName("signed_in")->Unit(benchmark::kMicrosecond);

}  // namespace
