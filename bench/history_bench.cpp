// The history list (50 rows) and the typical session length on a large database: 20,000 sessions, 500,000
// application events and 100,000 distraction events, generated once into a temp directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "base/clock.h"
#include "base/time_text.h"
#include "storage/storage.h"

namespace {

using zuvra::Storage;

// Generates one large database and times two reads of it. Sessions are written first, because the
// application and distraction events refer to them by ids from 1 to kSessions. A failed step while
// generating ends the process, so a partly filled database is never measured. Both benchmarks
// share the result through big_database(), which builds it on first use, outside the timed loops.
constexpr int kSessions = 20'000;
// Keep this a whole multiple of kSessions: the events are dealt out by integer division, 25 to a
// session, and a remainder would give ids beyond the last session.
constexpr int kAppEvents = 500'000;
constexpr int kDistractionEvents = 100'000;

void must(const zuvra::DbStatus& s) {
  if (!s) {
    std::fprintf(stderr, "generator: %s\n", s.error().message.c_str());
    std::exit(1);
  }
}

// On failure must() exits, so value() is reached only with a prepared statement.
zuvra::Statement statement(Storage& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) must(st.error());
  return std::move(st).value();
}

void generate(Storage& db) {
  std::mt19937 rng(7);
  const char* endings[] = {"manual", "manual", "drifting", "iphone", "away", "quit", "max-length", "interrupted"};
  const char* apps[] = {"Google Chrome", "Safari", "Slack", "Steam", "Discord", "Messages", "Music", "Mail"};
  must(db.run("BEGIN"));
  zuvra::LocalTime t{1'700'000'000'000'000'000, 3600};
  auto session = statement(db,
                           "INSERT INTO sessions (start_time, end_time, duration_seconds, ended_by, focus_mode, "
                           "max_gaming_flag) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  for (int i = 0; i < kSessions; ++i) {
    const int64_t secs = 120 + static_cast<int64_t>(rng() % 7200);
    const char* ended_by = endings[rng() % 8];
    // The statement is prepared once and reused; it has to be reset after a run before new values
    // can be bound.
    session.reset();
    // An interrupted session gets a null duration but still has an end time; the others store
    // secs, which matches the gap between their two times.
    must(session.bind_all(zuvra::to_rfc3339(t), zuvra::to_rfc3339(zuvra::add_secs(t, secs)),
                          std::string(ended_by) == "interrupted" ? std::optional<int64_t>{} : secs, ended_by,
                          rng() % 5 == 0, static_cast<int64_t>(rng() % 4)));
    must(session.run());
    // The next session starts 600 to 30,599 s after this one ends, so sessions never overlap and
    // start times rise with the id.
    t = zuvra::add_secs(t, secs + 600 + static_cast<int64_t>(rng() % 30000));
  }
  auto app = statement(db,
                       "INSERT INTO app_events (session_id, app_name, url, title, timestamp, duration_seconds, "
                       "is_distraction) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  for (int i = 0; i < kAppEvents; ++i) {
    app.reset();
    const char* name = apps[rng() % 8];
    // Events 0 to 24 go to session 1, 25 to 49 to session 2, and event 499,999 to session 20,000.
    must(app.bind_all(static_cast<int64_t>(i / (kAppEvents / kSessions)) + 1, name,
                      "https://example.com/page/" + std::to_string(rng() % 1000), "A page title of some length",
                      "2025-03-03T09:05:07+01:00", static_cast<int64_t>(rng() % 600), rng() % 4 == 0));
    must(app.run());
  }
  auto distraction = statement(db,
                               "INSERT INTO distraction_events (session_id, app_name, url, timestamp, "
                               "duration_seconds, resolved_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  for (int i = 0; i < kDistractionEvents; ++i) {
    distraction.reset();
    // The session is drawn at random, about five events each on average, so one session's rows lie
    // scattered through the table.
    must(distraction.bind_all(static_cast<int64_t>(rng() % kSessions) + 1, apps[rng() % 8], "https://reddit.com/",
                              "2025-03-03T09:05:07+01:00", static_cast<int64_t>(rng() % 300), "returned"));
    must(distraction.run());
  }
  must(db.run("COMMIT"));
}

struct BigDatabase {
  std::filesystem::path dir;
  std::optional<Storage> db;
  BigDatabase() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuvra-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in tmpl, so the path is taken from it only
    // afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    dir = tmpl;
    auto opened = Storage::open(dir / "zuvra.db");
    if (!opened) must(opened.error());
    db.emplace(std::move(opened).value());
    generate(*db);
  }
  ~BigDatabase() {
    // The database is closed before its files are removed; the error code keeps a failed removal
    // from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Storage& big_database() {
  static BigDatabase big;
  return *big.db;
}

void BM_SessionHistory50(benchmark::State& state) {
  Storage& db = big_database();
  for (auto _ : state) {
    auto rows = db.session_history(50);
    // The row count is checked too, so a short list cannot pass as a fast one.
    if (!rows || rows.value().size() != 50) state.SkipWithError("history did not list 50 sessions");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SessionHistory50)->Unit(benchmark::kMillisecond);

void BM_TypicalSessionSecs(benchmark::State& state) {
  Storage& db = big_database();
  for (auto _ : state) {
    auto secs = db.typical_session_secs();
    if (!secs) state.SkipWithError("no typical length");
    benchmark::DoNotOptimize(secs);
  }
}
BENCHMARK(BM_TypicalSessionSecs)->Unit(benchmark::kMillisecond);

}  // namespace
