/*
 * Keeps recent activity samples in a ring and reduces them to runs of equal key and tier, from
 * which the signals, the verdict and the list of briefly visited distracting keys follow. A push
 * marks the cached signals stale; the next signals() call recomputes them, and verdict() and
 * earning_a_pass() both start there. The const methods write the cache and the scratch tallies, so
 * even they must not run concurrently on one window. Tallies hold views of the ring's key strings
 * and mean nothing after the next push.
 */
#include "session/window.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"

namespace zuvra {

namespace {

bool is_distraction(std::optional<Tier> t) { return t == Tier::Distraction; }

}  // namespace

std::string Sample::key() const { return lower_unicode(domain.empty() ? app : domain); }

void Window::push(Sample sample) {
  if (ring_.empty()) ring_.resize(kMaxSamples + 1);
  const LocalTime cutoff = add_secs(sample.at, -kHorizonSecs);
  // The slot after the newest sample is free, since a finished push leaves at most 301 samples in
  // 302 slots. The new sample can therefore be written before the oldest is dropped, and `last`
  // stays intact while its key is copied.
  Entry& slot = ring_[(head_ + count_) % ring_.size()];
  // The same activity as the last sample has the same key: no case folding again.
  const Entry* last = count_ > 0 ? &at(count_ - 1) : nullptr;
  if (last != nullptr && last->sample.app == sample.app && last->sample.domain == sample.domain) {
    slot.key.assign(last->key);
  } else {
    slot.key = sample.key();
  }
  slot.sample.app.assign(sample.app);
  slot.sample.domain.assign(sample.domain);
  slot.sample.at = sample.at;
  slot.sample.input_active = sample.input_active;
  slot.sample.tier = sample.tier;
  ++count_;
  // Age is measured against the new sample's own time, and a sample exactly 300 s older stays: at
  // one sample a second, ages 0 to 300 make up the 301 that fit.
  auto drop_oldest = [this] {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  };
  while (count_ > 0 && at(0).sample.at < cutoff) drop_oldest();
  while (count_ > kMaxSamples) drop_oldest();
  fresh_ = false;
}

// Calls f when a run ends and once more for the run still open at the end; an empty window gives
// no call. A change of tier alone also starts a new run. Keys a, a, b, a of one tier give (a, 2),
// (b, 1), (a, 1).
template <class F>
void Window::each_run(F&& f) const {
  std::string_view key;
  std::optional<Tier> tier;
  uint32_t length = 0;
  for (size_t i = 0; i < count_; ++i) {
    const Entry& e = at(i);
    if (length > 0 && tier == e.sample.tier && key == e.key) {
      ++length;
      continue;
    }
    if (length > 0) f(key, tier, length);
    key = e.key;
    tier = e.sample.tier;
    length = 1;
  }
  if (length > 0) f(key, tier, length);
}

std::vector<WindowRun> Window::runs() const {
  std::vector<WindowRun> out;
  each_run([&](std::string_view key, std::optional<Tier> tier, uint32_t length) {
    out.push_back(WindowRun{std::string(key), tier, length});
  });
  return out;
}

// The reference is to the cache itself, so a caller holding it sees the values change at the next
// recomputation.
const WindowSignals& Window::signals() const {
  if (fresh_) return signals_;
  fresh_ = true;
  WindowSignals& s = signals_;
  s.samples = static_cast<uint32_t>(count_);
  s.anchor_samples = s.switches = s.distinct_keys = s.distraction_samples = s.longest_distraction_run = 0;
  s.input_ratio = 0.0;
  // Without this return, `runs - 1` below would wrap around and the input ratio would divide zero
  // by zero.
  if (count_ == 0) {
    s.anchor.reset();
    return s;
  }

  // Samples per (key, tier), in a list searched from the end: a window holds few distinct activities.
  tallies_.clear();
  uint32_t runs = 0;
  each_run([&](std::string_view key, std::optional<Tier> tier, uint32_t length) {
    ++runs;
    if (is_distraction(tier)) s.longest_distraction_run = std::max(s.longest_distraction_run, length);
    auto it = std::find_if(tallies_.rbegin(), tallies_.rend(),
                           [&](const Tally& t) { return t.tier == tier && t.key == key; });
    if (it == tallies_.rend()) {
      tallies_.push_back(Tally{key, tier, length});
    } else {
      it->samples += length;
    }
  });

  const Tally* best = nullptr;
  for (size_t i = 0; i < tallies_.size(); ++i) {
    const Tally& t = tallies_[i];
    // A key seen under two tiers has two tallies but counts once: (a, Work), (a, none), (b,
    // Distraction) make two distinct keys.
    const bool seen_before = std::any_of(tallies_.begin(), tallies_.begin() + static_cast<std::ptrdiff_t>(i),
                                         [&](const Tally& o) { return o.key == t.key; });
    if (!seen_before) ++s.distinct_keys;
    if (is_distraction(t.tier)) s.distraction_samples += t.samples;
    // Ties go to the smaller key, so the anchor does not depend on the order of first sight.
    if (t.tier == Tier::Work &&
        (best == nullptr || t.samples > best->samples || (t.samples == best->samples && t.key < best->key))) {
      best = &t;
    }
  }
  // An anchor takes at least 20 samples of one key with the Work tier; at 19 there is none and
  // anchor_samples stays 0.
  if (best != nullptr && best->samples >= 20) {
    if (!s.anchor) s.anchor.emplace();
    s.anchor->assign(best->key);
    s.anchor_samples = best->samples;
  } else {
    s.anchor.reset();
  }
  uint32_t active = 0;
  for (size_t i = 0; i < count_; ++i) active += at(i).sample.input_active ? 1 : 0;
  s.switches = runs - 1;
  s.input_ratio = static_cast<double>(active) / static_cast<double>(s.samples);
  return s;
}

WindowVerdict Window::verdict() const {
  const WindowSignals& s = signals();
  if (s.samples < 60) return WindowVerdict::Unclear;
  if (s.anchor) {
    // Of 200 samples, 30 with input just reach 0.15. A distraction run of 90 passes and one of 91
    // fails, as does a tie between anchor and distraction samples.
    const bool steady =
        s.input_ratio >= 0.15 && s.longest_distraction_run <= 90 && s.anchor_samples > s.distraction_samples;
    // With at most one switch, any distraction rules out Anchored: 100 work samples then 30
    // distracting ones are Unclear. Split as 70 work, 30 distracting, 30 work, there are two
    // switches and the window can be Anchored.
    if (s.switches <= 1) return steady && s.distraction_samples == 0 ? WindowVerdict::Anchored : WindowVerdict::Unclear;
    return steady && (s.distraction_samples == 0 || s.distinct_keys >= 2) ? WindowVerdict::Anchored
                                                                           : WindowVerdict::Unclear;
  }
  // Drifting needs a window with a single key; one sample of another activity makes it Unclear.
  if (s.distinct_keys < 2 && s.distraction_samples > 0 && s.longest_distraction_run >= 91) {
    return WindowVerdict::Drifting;
  }
  return WindowVerdict::Unclear;
}

// signals() must come before the tallies are cleared, because it may fill the same scratch list.
std::vector<std::string> Window::earning_a_pass() const {
  const WindowSignals& s = signals();
  if (!s.anchor || s.samples < 60) return {};

  // Visits per distracting key: runs, samples, the longest run (the scratch list again, by key alone).
  tallies_.clear();
  each_run([&](std::string_view key, std::optional<Tier> tier, uint32_t length) {
    if (!is_distraction(tier)) return;
    auto it = std::find_if(tallies_.begin(), tallies_.end(), [&](const Tally& t) { return t.key == key; });
    if (it == tallies_.end()) {
      tallies_.push_back(Tally{key, tier, 0, 0, 0});
      // push_back invalidates iterators, so `it` is taken afresh.
      it = tallies_.end() - 1;
    }
    ++it->runs;
    it->samples += length;
    it->longest = std::max(it->longest, length);
  });

  std::vector<std::string> out;
  // The product is halved in integers, rounding down: 25 samples on a key call for 37 of the
  // anchor. The anchor's own key is left out, as it may also have distracting samples.
  for (const Tally& v : tallies_) {
    // The anchor must outweigh the key's own visits by half again.
    if (v.key != *s.anchor && v.runs >= 2 && v.samples >= 20 && v.longest <= 90 &&
        s.anchor_samples >= 3 * v.samples / 2) {
      out.emplace_back(v.key);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zuvra
