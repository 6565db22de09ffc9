// The AI settings and cache commands of the settings panel: the cached verdicts and their count, emptying the
// cache, and the three switches (AI classification, AI over the built-in lists, sharing anonymous signals).
#pragma once

#include <cstdint>

#include "app/dispatcher.h"

namespace zuvra {

// How many cached verdicts the panel lists at most (the newest).
inline constexpr int64_t kAiCacheListLimit = 500;

// get_ai_cache, get_ai_stats, clear_ai_cache, set_ai_classification, set_ai_override_builtin,
// get_share_classifications, set_share_classifications.
void register_ai_commands(Dispatcher& dispatcher);

}  // namespace zuvra
