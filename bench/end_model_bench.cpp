// One decision of the end-of-session model on a long history: 20,000 finished sessions and 2,000 answers to the
// end prompt, generated once into a temp directory.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "engine/end_model.h"
#include "session/shared_states.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace {

using namespace zuvra;

// Fills a fresh database in the constructor, then times refresh_end_model, which gets that history
// through the app's shared states. The rows are the same for each run, as the generator has a
// fixed seed.
struct History {
  testing::TempDir dir;
  testing::RecordingShell shell{dir.path()};
  App app{shell};

  History() {
    auto db = Storage::open(dir / "zuvra.db");
    if (!db) std::abort();
    std::mt19937 rng(7);
    const char* endings[] = {"manual", "drifting", "iphone", "away", "quit", "max-length"};
    auto& s = db.value();
    // One transaction holds all the inserts; otherwise each would be committed by itself and setup
    // would be far slower.
    if (!s.run("BEGIN")) std::abort();
    for (int i = 0; i < 20'000; ++i) {
      // Lengths run from 120 to 7319 s: a draw of 7205 leaves 5 and gives 125.
      const int64_t secs = 120 + static_cast<int64_t>(rng() % 7200);
      if (!s.run("INSERT INTO sessions (start_time, end_time, duration_seconds, ended_by) VALUES "
                 "('2025-01-01T09:00:00+01:00', '2025-01-01T10:00:00+01:00', ?1, ?2)",
                 secs, std::string(endings[rng() % 6]))) {
        std::abort();
      }
    }
    for (int i = 0; i < 2'000; ++i) {
      // Three answers in four are true on average.
      if (!s.record_end_prompt_answer(std::nullopt, 3000, 60, rng() % 4 != 0)) std::abort();
    }
    if (!s.run("COMMIT")) std::abort();
    // The storage moves into the app here, so s must not be used afterwards.
    register_session_states(app, std::move(db).value(), AppSettings{});
  }
};

void BM_RefreshEndModel(benchmark::State& state) {
  History h;
  for (auto _ : state) refresh_end_model(h.app);
}
BENCHMARK(BM_RefreshEndModel)->Unit(benchmark::kMicrosecond);

}  // namespace
