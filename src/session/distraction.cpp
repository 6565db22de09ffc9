// The session's accounting of time per activity and of distractions, with the anti-gaming level.
#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "session/tracker.h"

namespace zuvra {

bool Tracker::attribute_tick(std::string_view key, bool is_distraction, bool is_unknown, int64_t secs) {
  if (key.empty()) return false;
  auto it = app_secs.find(key);
  if (it == app_secs.end()) it = app_secs.emplace(std::string(key), 0).first;
  it->second += secs;
  if (is_distraction) {
    // Once a distraction, always one for this session, even when later passes see it as work.
    distraction_keys.emplace(key);
    if (auto u = unknown_sites.find(key); u != unknown_sites.end()) unknown_sites.erase(u);
  } else if (is_unknown) {
    unknown_sites.emplace(key);
  }
  if (key == attributed_key) return false;
  if (is_distraction) {
    ++off_task_switches;
    log_ts("Off-task switch -> {}", quoted_form(key));
  }
  attributed_key = key;
  return true;
}

std::pair<bool, uint8_t> Tracker::record_distraction_open() {
  const LocalTime now = clock().now_local();
  distraction_opens.push_back(now);
  const LocalTime cutoff = add_secs(now, -1800);
  std::erase_if(distraction_opens, [&](const LocalTime& t) { return t < cutoff; });
  // The first three openings within 30 minutes are free; each further one raises the level, up to 3.
  const int64_t n = static_cast<int64_t>(distraction_opens.size());
  const auto level = static_cast<uint8_t>(std::clamp<int64_t>(n - 3, 0, 3));
  if (gaming_level < level) {
    gaming_level = level;
    return {true, level};
  }
  return {false, level};
}

void Tracker::commit_distraction_streak() {
  distraction_source.clear();
  if (distraction_since) {
    distraction_secs += span_secs(*distraction_since, clock().now_local());
    distraction_since.reset();
  }
}

void Tracker::fold_streak_and_drop_candidate() {
  commit_distraction_streak();
  distraction_event_id.reset();
  candidate_since.reset();
}

}  // namespace zuvra
