// The verdict of a site as the detection loop asks for it: the user's three site lists of 200 entries each, then
// the built-in lists.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "classify/normalize.h"
#include "classify/rules.h"

namespace {

using zuvra::SiteList;

// 200 entries: mostly hosts in assorted spellings, some pages.
std::vector<std::string> user_list(const char* kind) {
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) {
    switch (i % 10) {
      case 0:
        out.push_back(fmt::format("www.{}-site{}.com", kind, i));
        break;
      case 1:
        out.push_back(fmt::format("{}-site{}.com/docs/guide", kind, i));
        break;
      case 2:
        out.push_back(fmt::format(" App.{}-Tool{}.io ", kind, i));
        break;
      default:
        out.push_back(fmt::format("{}{}.example.org", kind, i));
        break;
    }
  }
  return out;
}

struct Lists {
  std::vector<std::string> work_entries = user_list("work");
  std::vector<std::string> neutral_entries = user_list("neutral");
  std::vector<std::string> distraction_entries = user_list("distraction");
  SiteList work{work_entries}, neutral{neutral_entries}, distraction{distraction_entries};
};

// Addresses as the detection loop sees them: host plus path key.
const std::pair<const char*, const char*> kVisits[] = {
    {"www.unknown-shop.com", "cart"},              // in no list at all
    {"music.youtube.com", "watch?v=abc"},          // a built-in distraction, through every user test
    {"work-site21.com", "docs/guide/intro"},       // a user page entry
    {"distraction57.example.org", ""},             // a user distraction host
    {"calendar.google.com", ""},                   // a built-in work host
    {"mail.neutral-tool32.example.org", "inbox"},  // a work-suite prefix in front of an unknown host
};

void BM_ClassifyMix(benchmark::State& state) {
  const Lists lists;
  size_t i = 0;
  for (auto _ : state) {
    const auto& [host, path] = kVisits[i++ % std::size(kVisits)];
    benchmark::DoNotOptimize(zuvra::classify(host, path, lists.work, lists.neutral, lists.distraction));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyMix);

void BM_ClassifyEach(benchmark::State& state) {
  const Lists lists;
  const auto& [host, path] = kVisits[state.range(0)];
  state.SetLabel(host);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zuvra::classify(host, path, lists.work, lists.neutral, lists.distraction));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyEach)->DenseRange(0, std::size(kVisits) - 1);

// Reading the three lists as stored into their matching form: once a pass when the caller copies them out of
// the settings.
void BM_ReadUserLists(benchmark::State& state) {
  const Lists lists;
  for (auto _ : state) {
    SiteList w{lists.work_entries}, n{lists.neutral_entries}, d{lists.distraction_entries};
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ReadUserLists);

void BM_PathOf(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zuvra::path_of("https://www.shop.tld/Docs/Guide/?utm_source=x&b=2&a=1#top"));
  }
}
BENCHMARK(BM_PathOf);

}  // namespace
