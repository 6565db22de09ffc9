// The AI settings and cache commands of the settings panel: the cached verdicts and their count, emptying the
// cache, and the three switches (AI classification, AI over the built-in lists, sharing anonymous signals).
#pragma once

#include <functional>
#include <string>

#include "shell/dispatcher.h"

namespace zuvra {

// How many cached verdicts the panel lists at most (the newest).
inline constexpr int64_t kAiCacheListLimit = 500;

// Sends the user's sharing choice to the backend (called on a job of its own with the access token; its outcome
// is ignored). Provided as a service on the App at start-up; without it the choice stays local.
struct SharePushHook {
  std::function<void(const std::string& token, bool enabled)> push;
};

// get_ai_cache, get_ai_stats, clear_ai_cache, set_ai_classification, set_ai_override_builtin,
// get_share_classifications, set_share_classifications.
void register_ai_commands(Dispatcher& dispatcher);

}  // namespace zuvra
