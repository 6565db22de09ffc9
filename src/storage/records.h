// The records the storage reads back: a paused session, a row of the history list, a cached AI verdict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace zuvra {

// The newest session that is paused and not finished, as saved by the pause command.
struct PausedSession {
  int64_t id = 0;
  std::string sleep_timestamp;
  int64_t paused_elapsed_secs = 0;
  int64_t resume_count = 0;
  int64_t pause_duration_secs = 0;
  uint32_t pauses_used = 0;
  friend bool operator==(const PausedSession&, const PausedSession&) = default;
};

// One finished session of the history list.
struct SessionHistory {
  int64_t id = 0;
  std::string started_at;  // the stored start time, unchanged
  int64_t work_secs = 0;
  int64_t distraction_count = 0;
  bool focus_mode = false;
  int64_t gaming_flag = 0;
  std::vector<std::string> top_distractions;  // at most 2, most frequent first
  friend bool operator==(const SessionHistory&, const SessionHistory&) = default;
};

// {"id", "startedAt", "workSecs", "distractionCount", "focusMode", "gamingFlag", "topDistractions"}, in that order.
void to_json(ordered_json& j, const SessionHistory& h);

// One row of the AI verdict cache as stored.
struct AiCacheEntry {
  std::string site;
  std::string label;
  std::string source;
  int64_t prompt_version = 0;
  int64_t stored_at = 0;  // Unix seconds
  friend bool operator==(const AiCacheEntry&, const AiCacheEntry&) = default;
};

// A cached AI verdict as the pages see it.
struct AiCacheRow {
  std::string domain;
  std::string tier;
  std::string source;
  int64_t prompt_version = 0;
  int64_t age_days = 0;
  friend bool operator==(const AiCacheRow&, const AiCacheRow&) = default;
};

// Whole days from the entry's time to `now_unix` (0 when the entry lies in the future).
AiCacheRow ai_cache_row(const AiCacheEntry& entry, int64_t now_unix);

// {"domain", "tier", "source", "promptVersion", "ageDays"}, in that order.
void to_json(ordered_json& j, const AiCacheRow& row);

}  // namespace zuvra
