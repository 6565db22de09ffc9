// The AI verdict of a site and of an application as the detection loop asks for them once a second: from a real
// database of 2,000 cached verdicts, with the lookup throttle refusing (jobs are dropped, nothing is sent).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "account/account_state.h"
#include "account/tasks.h"
#include "classify/ai_client.h"
#include "classify/ai_verdicts.h"
#include "session/shared_states.h"

namespace {

using namespace zuvra;

class NullShell : public Shell {
 public:
  void emit(std::string_view, const ordered_json&) override {}
  void post_to_main(std::function<void()>) override {}
  std::filesystem::path data_dir() const override { return {}; }
};

struct World {
  std::filesystem::path dir;
  NullShell shell;
  App app{shell};
  TaskRunner dropping{[](std::function<void()>) {}};

  World() {
    char tmpl[] = "/tmp/zuvra-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // A port nothing listens on: the endpoint counts as configured, and no request is ever made.
    ::setenv(kAiEndpointEnv, "http://127.0.0.1:9/classify", 1);
    auto storage = std::move(Storage::open(dir / "zuvra.db")).value();
    for (int i = 0; i < 2000; ++i) {
      storage.upsert_ai_classification(fmt::format("site{}.tld", i), i % 3 ? "work" : "distraction", "ai", 4);
    }
    storage.upsert_ai_classification("stale.tld", "work", "ai", 3);
    storage.upsert_ai_classification("app:calculator", "work", "ai", 4);
    register_session_states(app, std::move(storage), AppSettings::defaults());
    app.manage<AccountState>(kAccountLockName, AccountState{true, "u@x.org", "token", "refresh"});
    app.provide<TaskRunner>(dropping);
  }
  ~World() { std::filesystem::remove_all(dir); }
};

World& world() {
  static World w;
  return w;
}

void BM_AiClassifyFreshCachedSite(benchmark::State& state) {
  World& w = world();
  const SiteList none;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ai_classify(w.app, "www.site1234.tld", "https://www.site1234.tld/a?b=1", "Title", none, none, none, true));
  }
}
BENCHMARK(BM_AiClassifyFreshCachedSite);

void BM_AiClassifyStaleSiteThrottled(benchmark::State& state) {
  World& w = world();
  const SiteList none;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ai_classify(w.app, "stale.tld", "", "", none, none, none, true));
  }
}
BENCHMARK(BM_AiClassifyStaleSiteThrottled);

void BM_AiClassifyBuiltInSite(benchmark::State& state) {
  World& w = world();
  const SiteList none;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ai_classify(w.app, "youtube.com", "", "", none, none, none, true));
  }
}
BENCHMARK(BM_AiClassifyBuiltInSite);

void BM_AiAppTierFresh(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(ai_app_tier(w.app, "Calculator", true));
}
BENCHMARK(BM_AiAppTierFresh);

}  // namespace
