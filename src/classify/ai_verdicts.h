// Verdicts with the AI classifier in the loop. The detection loop asks once a second for the tier of the site in
// front and of an application no list decides; both answers come at once from the user's lists, the built-in lists
// and the cache of AI verdicts. When no fresh verdict is cached, a short background job asks the classifier, stores
// its label and, for sites, may ask for a second opinion (the deep pass), may block the site at once in focus mode
// and may share an anonymous signal. A per-key throttle spaces the lookups, and a per-site failure count decides how
// long an unlisted site is provisionally neutral.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/tier.h"
#include "classify/rules.h"

namespace zuvra {

class App;

// The prompt version stored with every AI verdict and required of a fresh one.
inline constexpr int64_t PROMPT_VERSION = 4;
// A cached verdict older than this (seconds) is stale.
inline constexpr int64_t AI_FRESH_SECS = 2'592'000;
// Two lookups for one key start at least this many whole seconds apart.
inline constexpr int64_t AI_RETRY_SECS = 30;
// After this many failed lookups an unlisted site is no longer provisionally neutral.
inline constexpr uint32_t AI_FAIL_LIMIT = 3;
// A first answer this confident or less is checked by the deep pass.
inline constexpr int DEEP_CONFIDENCE_MAX = 84;

// What a fresh "distraction" verdict sets off in focus mode: the instant block of the site, called on the lookup's
// thread with the site's host key and the session that was running when the lookup started (none without one).
// Provided as a service on the App at start-up; without it nothing is blocked.
struct FocusBlockHook {
  std::function<void(const App&, std::string_view host, std::optional<int64_t> request_session_id)> block;
};

// The tier a stored label stands for: "work" and "distraction" exactly, anything else neutral.
Tier label_tier(std::string_view label);

// The cache key of an application: "app:" and its trimmed, lower-cased name.
std::string app_cache_key(std::string_view name);

// The verdict of a site. `address` and `title` are empty when there are none. With `ai_on` false it is
// `classify` and nothing else happens. Never waits for the network; may start a lookup job.
std::optional<Tier> ai_classify(const App& app, std::string_view host, std::string_view address,
                                std::string_view title, const SiteList& work, const SiteList& neutral,
                                const SiteList& distraction, bool ai_on);

// The AI verdict of an application, or none. Never waits for the network; may start a lookup job.
std::optional<Tier> ai_app_tier(const App& app, std::string_view name, bool ai_on);

// A lookup for this key may start now: the key is not empty and its last attempt is at least AI_RETRY_SECS old
// (monotonic clock). Records the attempt when it says yes.
bool ai_should_attempt(std::string_view key);

// Failed site lookups of a host key since its last success.
uint32_t ai_failure_count(std::string_view host);
void ai_record_failure(std::string_view host);
void ai_clear_failure(std::string_view host);

// Empties the process-wide lookup spacing and failure tables, as at start (tests).
void ai_reset_lookup_tables();

}  // namespace zuvra
