// The sliding window of the last five minutes of activity samples: is the user anchored in one piece of work,
// drifting, or is it unclear; and which distracting sites are visited briefly between stretches of steady work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/tier.h"

namespace zuvra {

struct Sample {
  std::string app;            // the foreground application's name
  std::string domain;         // the active tab's domain; empty when there is none
  LocalTime at;               // when the sample was taken
  bool input_active = false;  // the user gave input within the last 5 seconds
  std::optional<Tier> tier;   // the activity's verdict, or none

  // The domain when there is one, else the application name; lower-cased (full Unicode).
  std::string key() const;
};

struct WindowRun {
  std::string key;
  std::optional<Tier> tier;
  uint32_t count = 0;
  friend bool operator==(const WindowRun&, const WindowRun&) = default;
};

struct WindowSignals {
  uint32_t samples = 0;
  std::optional<std::string> anchor;
  uint32_t anchor_samples = 0;
  uint32_t switches = 0;
  uint32_t distinct_keys = 0;
  uint32_t distraction_samples = 0;
  uint32_t longest_distraction_run = 0;
  double input_ratio = 0.0;
};

enum class WindowVerdict : uint8_t { Anchored = 0, Drifting = 1, Unclear = 2 };

// A detection pass pushes a sample and asks for the verdict and the passes: once the window is full, that takes no
// allocation when the activity is what it was (the slots, their strings and the scratch space are reused).
class Window {
 public:
  static constexpr int64_t kHorizonSecs = 300;
  static constexpr size_t kMaxSamples = 301;

  void push(Sample sample);
  std::vector<WindowRun> runs() const;
  // Worked out once after each change.
  const WindowSignals& signals() const;
  WindowVerdict verdict() const;
  std::vector<std::string> earning_a_pass() const;

  void clear() {
    head_ = 0;
    count_ = 0;
    fresh_ = false;
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  struct Entry {
    Sample sample;
    std::string key;  // computed once at push
  };
  struct Tally {
    std::string_view key;
    std::optional<Tier> tier;
    uint32_t samples = 0;
    uint32_t runs = 0;
    uint32_t longest = 0;
  };
  const Entry& at(size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  // The runs of equal key and tier, oldest first, each as (key, tier, length).
  template <class F>
  void each_run(F&& f) const;

  std::vector<Entry> ring_;  // kMaxSamples + 1 slots, oldest at head_
  size_t head_ = 0;
  size_t count_ = 0;
  mutable WindowSignals signals_;
  mutable bool fresh_ = false;
  mutable std::vector<Tally> tallies_;  // scratch, kept for its capacity
};

}  // namespace zuvra
