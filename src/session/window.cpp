#include "session/window.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/text.h"

namespace zuvra {

namespace {

struct RunRef {
  std::string_view key;
  std::optional<Tier> tier;
  uint32_t count;
};

struct PairKey {
  std::string_view key;
  std::optional<Tier> tier;
  bool operator==(const PairKey&) const = default;
};

struct PairHash {
  size_t operator()(const PairKey& p) const {
    return std::hash<std::string_view>{}(p.key) * 31 + static_cast<size_t>(tier_number(p.tier));
  }
};

bool is_distraction(std::optional<Tier> t) { return t == Tier::Distraction; }

}  // namespace

std::string Sample::key() const { return lower_unicode(domain.empty() ? app : domain); }

void Window::push(Sample sample) {
  const LocalTime cutoff = add_secs(sample.at, -kHorizonSecs);
  std::string key = sample.key();
  samples_.push_back(Entry{std::move(sample), std::move(key)});
  while (!samples_.empty() && samples_.front().sample.at < cutoff) samples_.pop_front();
  while (samples_.size() > kMaxSamples) samples_.pop_front();
}

std::vector<WindowRun> Window::runs() const {
  std::vector<WindowRun> out;
  for (const Entry& e : samples_) {
    if (!out.empty() && out.back().key == e.key && out.back().tier == e.sample.tier) {
      ++out.back().count;
    } else {
      out.push_back(WindowRun{e.key, e.sample.tier, 1});
    }
  }
  return out;
}

WindowSignals Window::signals() const {
  WindowSignals s;
  if (samples_.empty()) return s;
  s.samples = static_cast<uint32_t>(samples_.size());

  std::vector<RunRef> runs;
  uint32_t active = 0;
  for (const Entry& e : samples_) {
    if (e.sample.input_active) ++active;
    if (!runs.empty() && runs.back().tier == e.sample.tier && runs.back().key == e.key) {
      ++runs.back().count;
    } else {
      runs.push_back(RunRef{e.key, e.sample.tier, 1});
    }
  }

  std::unordered_map<PairKey, uint32_t, PairHash> pairs;
  pairs.reserve(runs.size());
  for (const RunRef& r : runs) {
    pairs[PairKey{r.key, r.tier}] += r.count;
    if (is_distraction(r.tier)) s.longest_distraction_run = std::max(s.longest_distraction_run, r.count);
  }

  std::optional<PairKey> best;
  uint32_t best_sum = 0;
  std::unordered_map<std::string_view, bool> keys;
  keys.reserve(pairs.size());
  for (const auto& [pair, sum] : pairs) {
    keys.emplace(pair.key, true);
    if (is_distraction(pair.tier)) s.distraction_samples += sum;
    // Ties go to the smaller key, so the anchor does not depend on hash order.
    if (pair.tier == Tier::Work && (!best || sum > best_sum || (sum == best_sum && pair.key < best->key))) {
      best = pair;
      best_sum = sum;
    }
  }
  if (best && best_sum >= 20) {
    s.anchor = std::string(best->key);
    s.anchor_samples = best_sum;
  }
  s.switches = static_cast<uint32_t>(runs.size() - 1);
  s.distinct_keys = static_cast<uint32_t>(keys.size());
  s.input_ratio = static_cast<double>(active) / static_cast<double>(s.samples);
  return s;
}

WindowVerdict Window::verdict() const {
  const WindowSignals s = signals();
  if (s.samples < 60) return WindowVerdict::Unclear;
  if (s.anchor) {
    const bool steady =
        s.input_ratio >= 0.15 && s.longest_distraction_run <= 90 && s.anchor_samples > s.distraction_samples;
    if (s.switches <= 1) return steady && s.distraction_samples == 0 ? WindowVerdict::Anchored : WindowVerdict::Unclear;
    return steady && (s.distraction_samples == 0 || s.distinct_keys >= 2) ? WindowVerdict::Anchored
                                                                           : WindowVerdict::Unclear;
  }
  if (s.distinct_keys < 2 && s.distraction_samples > 0 && s.longest_distraction_run >= 91) {
    return WindowVerdict::Drifting;
  }
  return WindowVerdict::Unclear;
}

std::vector<std::string> Window::earning_a_pass() const {
  const WindowSignals s = signals();
  if (!s.anchor || s.samples < 60) return {};

  struct Visits {
    uint32_t runs = 0, samples = 0, longest = 0;
  };
  std::unordered_map<std::string_view, Visits> per_key;
  std::string_view run_key;
  std::optional<Tier> run_tier;
  uint32_t run_count = 0;
  auto close_run = [&] {
    if (run_count > 0 && is_distraction(run_tier)) {
      Visits& v = per_key[run_key];
      ++v.runs;
      v.samples += run_count;
      v.longest = std::max(v.longest, run_count);
    }
  };
  for (const Entry& e : samples_) {
    if (run_count > 0 && run_tier == e.sample.tier && run_key == e.key) {
      ++run_count;
      continue;
    }
    close_run();
    run_key = e.key;
    run_tier = e.sample.tier;
    run_count = 1;
  }
  close_run();

  std::vector<std::string> out;
  for (const auto& [key, v] : per_key) {
    // The anchor must outweigh the key's own visits by half again.
    if (key != *s.anchor && v.runs >= 2 && v.samples >= 20 && v.longest <= 90 && s.anchor_samples >= 3 * v.samples / 2) {
      out.emplace_back(key);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zuvra
