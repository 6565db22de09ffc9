/*
 * Builds the JSON for history sessions and cached verdicts; a stored cache entry is first turned
 * into a row carrying its age in days, and that row is what gets serialized.
 */
#include "storage/records.h"

#include <algorithm>

namespace zuvra {

void to_json(ordered_json& j, const SessionHistory& h) {
  j = ordered_json::object();
  j["id"] = h.id;
  j["startedAt"] = h.started_at;
  j["workSecs"] = h.work_secs;
  j["distractionCount"] = h.distraction_count;
  j["focusMode"] = h.focus_mode;
  j["gamingFlag"] = h.gaming_flag;
  // Created before the loop so that a session without distractions gives [].
  j["topDistractions"] = ordered_json::array();
  for (const std::string& name : h.top_distractions) j["topDistractions"].push_back(name);
}

AiCacheRow ai_cache_row(const AiCacheEntry& entry, int64_t now_unix) {
  const int64_t age = std::max<int64_t>(0, now_unix - entry.stored_at);
  // Integer division drops the part day: an age of 200000 seconds gives 2.
  return AiCacheRow{entry.site, entry.label, entry.source, entry.prompt_version, age / 86400};
}

void to_json(ordered_json& j, const AiCacheRow& row) {
  j = ordered_json::object();
  j["domain"] = row.domain;
  j["tier"] = row.tier;
  j["source"] = row.source;
  j["promptVersion"] = row.prompt_version;
  j["ageDays"] = row.age_days;
}

}  // namespace zuvra
