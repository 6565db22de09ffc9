/*
 * Rates sites and applications from rules and stored labels on the caller's thread, and hands
 * classifier requests to tasks whose results reach callers only through storage. ai_classify and
 * ai_app_tier read the cache and, when it holds nothing fresh, ask ai_should_attempt before
 * starting site_lookup or app_lookup. Those store a label under the same key, so a later call
 * finds it. Two locked process-wide tables, lookup start times and site failure counts, link the
 * calls; no code here holds both locks at once.
 */
#include "classify/ai_verdicts.h"

#include <chrono>
#include <map>
#include <utility>

#include "account/account_state.h"
#include "account/tasks.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/text.h"
#include "classify/ai_client.h"
#include "classify/builtin.h"
#include "classify/normalize.h"
#include "session/shared_states.h"
#include "app/app.h"

namespace zuvra {

namespace {

// When each key's last lookup started; entries live as long as the process.
Guarded<KeyMap<MonoTime>>& ai_inflight() {
  static Guarded<KeyMap<MonoTime>> map("inflight lock");
  return map;
}

// Failed site lookups per host key since the host's last success.
Guarded<KeyMap<uint32_t>>& ai_fails() {
  static Guarded<KeyMap<uint32_t>> map("ai fails lock");
  return map;
}

// A cached label, and whether it is fresh.
struct Cached {
  std::optional<std::string> label;
  bool fresh = false;
};

// Both reads happen under one storage lock, so no writer using that lock can slip in between.
// `fresh` set implies that `label` has a value, which ai_app_tier relies on when it dereferences
// the label unchecked.
Cached read_cache(const App& app, std::string_view key) {
  return app.state<Storage>().with([&](Storage& s) {
    if (auto fresh = s.get_ai_classification_fresh(key, PROMPT_VERSION, AI_FRESH_SECS)) {
      return Cached{std::move(fresh), true};
    }
    return Cached{s.get_ai_classification_any(key), false};
  });
}

// The version written here has to be the one read_cache asks for, or a new verdict would not count
// as fresh and the key would be looked up again after each AI_RETRY_SECS.
void store_verdict(const App& app, std::string_view key, std::string_view label) {
  app.state<Storage>().with([&](Storage& s) { s.upsert_ai_classification(key, label, "ai", PROMPT_VERSION); });
}

bool sharing_on(const App& app) {
  return app.state<AppSettings>().with([](AppSettings& s) { return s.share_classifications; });
}

bool has_token(const std::optional<std::string>& token) { return token && !token->empty(); }

// A copy of the signed-in user's access token, taken under the account lock.
std::optional<std::string> access_token(const App& app) {
  return app.state<AccountState>().with([](AccountState& s) { return s.access_token; });
}

// The site lookup, on a job of its own.
void site_lookup(const App& app, const std::string& host, const std::string& address, const std::string& title,
                 const std::optional<std::string>& token, std::optional<Tier> builtin) {
  const auto* focus = app.try_service<FocusBlockHook>();
  std::optional<int64_t> session_id;
  // Read before the requests go out, so the hook gets the session in which the lookup began even
  // if another has started since.
  if (focus != nullptr) session_id = app.state<Tracker>().with([](Tracker& t) { return t.session_id; });

  const auto first = worker_classify(host, address, title, token);
  if (!first) {
    ai_record_failure(host);
    return;
  }
  std::string label = first->label;
  if (builtin == Tier::Work && label != "work") {
    // The classifier disagrees with a built-in work site: only a second opinion may overrule it.
    const auto deep = worker_classify_deep(host, token);
    if (!deep) {
      ai_record_failure(host);
      return;
    }
    label = deep->label;
  } else if (builtin == Tier::Distraction && label != "distraction") {
    // A built-in distraction site stays one unless the second opinion says otherwise.
    const auto deep = worker_classify_deep(host, token);
    // Unlike in the other two branches, a failed deep pass is not counted as a failure here:
    // "distraction" is stored and the host's failure count is cleared.
    label = deep && deep->label != "distraction" ? deep->label : "distraction";
  } else if (first->confidence <= DEEP_CONFIDENCE_MAX) {
    // Also reached when the first answer agrees with the built-in tier. With the limit at 84, a
    // confidence of 84 goes to the deep pass and 85 is stored as it stands.
    const auto deep = worker_classify_deep(host, token);
    if (!deep) {
      ai_record_failure(host);
      return;
    }
    label = deep->label;
  }
  store_verdict(app, host, label);
  ai_clear_failure(host);
  if (label == "distraction" && focus != nullptr && focus->block) focus->block(app, host, session_id);
  if (sharing_on(app)) share_signal("site", host, label);
}

// The application lookup, on a job of its own. A failure changes nothing and is not counted.
void app_lookup(const App& app, const std::string& key, const std::string& name,
                const std::optional<std::string>& token) {
  const auto answer = worker_classify_app(name, token);
  if (!answer) return;
  store_verdict(app, key, answer->label);
  if (sharing_on(app)) share_signal("app", trim_lower(name), answer->label);
}

}  // namespace

Tier label_tier(std::string_view label) {
  if (label == "work") return Tier::Work;
  if (label == "distraction") return Tier::Distraction;
  return Tier::Neutral;
}

// The prefix keeps applications and sites apart, since both use the same cache and the same
// throttle table.
std::string app_cache_key(std::string_view name) { return "app:" + trim_lower(name); }

std::optional<Tier> ai_classify(const App& app, std::string_view host, std::string_view address,
                                std::string_view title, const SiteList& work, const SiteList& neutral,
                                const SiteList& distraction, bool ai_on) {
  const std::string path = path_of(address);
  if (!ai_on) return classify(host, path, work, neutral, distraction);

  const std::string key = normalize_host(host);
  if (key.empty()) return std::nullopt;
  if (is_local_key(key)) return Tier::Work;
  // Only a local key comes ahead of the user's lists. The cache and the built-in tier come after
  // them, so neither can overrule what the user chose.
  if (auto t = user_tier(key, path, work, neutral, distraction)) return t;
  if (auto t = work_prefix_inherited_tier(key, path, work, neutral, distraction)) return t;
  if (list_matches(key, AI_DOMAINS)) return Tier::Neutral;

  const Cached cached = read_cache(app, key);
  const std::optional<Tier> cached_tier =
      cached.label ? std::optional<Tier>(label_tier(*cached.label)) : std::nullopt;
  const std::optional<Tier> builtin = builtin_tier(key);
  const bool override_builtin = app.state<AppSettings>().with([](AppSettings& s) { return s.ai_override_builtin; });

  std::optional<Tier> candidate;
  if (override_builtin) {
    candidate = cached_tier ? cached_tier : builtin;
  } else {
    // The built-in lists win, and no lookup is ever made for their sites.
    if (builtin) return builtin;
    candidate = cached_tier;
  }
  if (cached.fresh) return candidate;

  if (!ai_endpoint_configured()) return candidate;
  std::optional<std::string> token = access_token(app);
  // A provisional answer for a signed-in user when there is neither a stored label nor a built-in
  // tier: failure counts 0, 1 and 2 give neutral, 3 gives none. The token is tested here because
  // the task below takes it by move.
  if (has_token(token) && !candidate && ai_failure_count(key) < AI_FAIL_LIMIT) candidate = Tier::Neutral;
  if (ai_should_attempt(key)) {
    // The task may outlive this call, so the views are copied into strings; `app` is only pointed
    // to and must outlive the task. `builtin` has a value only with the override on, as otherwise
    // the function has already returned.
    start_task(app, [a = &app, key, address = std::string(address), title = std::string(title),
                    token = std::move(token), builtin] { site_lookup(*a, key, address, title, token, builtin); });
  }
  return candidate;
}

std::optional<Tier> ai_app_tier(const App& app, std::string_view name, bool ai_on) {
  if (!ai_on || !ai_endpoint_configured()) return std::nullopt;
  const std::string trimmed(trim_unicode(name));
  if (trimmed.empty()) return std::nullopt;
  if (is_builtin_ai_app(trimmed)) return Tier::Neutral;

  const std::string key = app_cache_key(trimmed);
  const Cached cached = read_cache(app, key);
  if (cached.fresh) return label_tier(*cached.label);
  if (ai_should_attempt(key)) {
    start_task(app, [a = &app, key, trimmed, token = access_token(app)] { app_lookup(*a, key, trimmed, token); });
  }
  if (cached.label) return label_tier(*cached.label);
  return std::nullopt;
}

// Check and record are one step under the lock, so two threads asking for one key cannot both get
// a yes. Whole seconds are compared: 29.9 s counts as 29 and is refused, 30.0 s passes. A yes uses
// up the interval whether or not the lookup succeeds.
bool ai_should_attempt(std::string_view key) {
  if (key.empty()) return false;
  return ai_inflight().with([&](KeyMap<MonoTime>& inflight) {
    const MonoTime now = clock().now_mono();
    const auto it = inflight.find(key);
    if (it != inflight.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() < AI_RETRY_SECS) {
      return false;
    }
    inflight.insert_or_assign(std::string(key), now);
    return true;
  });
}

uint32_t ai_failure_count(std::string_view host) {
  return ai_fails().with([&](KeyMap<uint32_t>& fails) {
    const auto it = fails.find(host);
    return it == fails.end() ? 0u : it->second;
  });
}

void ai_record_failure(std::string_view host) {
  ai_fails().with([&](KeyMap<uint32_t>& fails) { ++fails[std::string(host)]; });
}

void ai_clear_failure(std::string_view host) {
  ai_fails().with([&](KeyMap<uint32_t>& fails) {
    if (const auto it = fails.find(host); it != fails.end()) fails.erase(it);
  });
}

// Tasks already running are not stopped, and may add a failure to the emptied table afterwards.
void ai_reset_lookup_tables() {
  ai_inflight().with([](KeyMap<MonoTime>& inflight) { inflight.clear(); });
  ai_fails().with([](KeyMap<uint32_t>& fails) { fails.clear(); });
}

}  // namespace zuvra
