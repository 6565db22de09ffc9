// The client of the remote AI classifier: one POST to one endpoint for a site, an application, a second opinion on a
// site (the deep pass) or an anonymous crowd signal, and the reading of its answers. Keeps no state and may run on
// any thread; each call waits for its request. Every failure reads as no answer, without a log line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/tier.h"

namespace zuvra {

// The placeholder an unconfigured build carries; an endpoint containing it is never called.
inline constexpr std::string_view kAiEndpointPlaceholder = "YOUR_WORKER_URL";
// The environment variable that overrides the endpoint built into the program.
inline constexpr const char* kAiEndpointEnv = "ZUVRA_AI_ENDPOINT";

// Time limits of the whole request.
inline constexpr std::chrono::seconds kAiLookupLimit{18};
inline constexpr std::chrono::seconds kAiDeepLimit{26};
inline constexpr std::chrono::seconds kAiSignalLimit{5};

// A label ("work", "neutral" or "distraction") with its tier; `confidence` (0 to 100) is read for sites only.
struct AiAnswer {
  std::string label;
  Tier tier = Tier::Neutral;
  int confidence = 0;
  friend bool operator==(const AiAnswer&, const AiAnswer&) = default;
};

// An address the environment may set as the endpoint: https, or plain http to this machine (127.0.0.1, localhost,
// [::1]).
bool ai_endpoint_acceptable(std::string_view endpoint);

// The endpoint: ZUVRA_AI_ENDPOINT when set, not blank and acceptable, else the address built in. Empty when neither
// is.
std::string ai_endpoint();

// An endpoint is set and is not the placeholder.
bool ai_endpoint_configured();

// A site: the host key, the tab address and the window or tab title, with the user's access token.
std::optional<AiAnswer> worker_classify(std::string_view host, std::string_view address, std::string_view title,
                                        const std::optional<std::string>& token);

// An application by its name (sent trimmed, in its displayed case). No confidence.
std::optional<AiAnswer> worker_classify_app(std::string_view name, const std::optional<std::string>& token);

// The second opinion on a site. No confidence.
std::optional<AiAnswer> worker_classify_deep(std::string_view host, const std::optional<std::string>& token);

// An anonymous signal: kind "app" (exactly) or else "site", the key trimmed and lower-cased, the verdict one of
// "work", "neutral", "education", "distraction" (exactly). Sent without the user's token; the outcome is ignored.
void share_signal(std::string_view kind, std::string_view key, std::string_view verdict);

// --- The request bodies and the reading of answers (exposed for tests) ---------------------------------------

// The tab address as the classifier gets it: cut before the first "?" or "#", trimmed, and without any user name
// or password before the host.
std::string address_for_classifier(std::string_view address);

json site_body(std::string_view host, std::string_view address, std::string_view title);
json app_body(std::string_view name);
json deep_body(std::string_view host);
// Nothing when the signal is not to be sent (blank key, verdict not one of the four).
std::optional<json> signal_body(std::string_view kind, std::string_view key, std::string_view verdict);

// The label of an answer body: "classification" lower-cased, "education" read as "work". Nothing for any other
// text, a missing member, or a body that is not JSON. With `with_confidence`, "confidence" when it is a number,
// clamped to 0..100 and truncated (else 0).
std::optional<AiAnswer> read_answer(std::string_view body, bool with_confidence);

}  // namespace zuvra
