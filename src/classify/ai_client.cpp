#include "classify/ai_client.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "account/backend.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "classify/normalize.h"

namespace zuvra {

namespace {

constexpr std::string_view kJsonType = "Content-Type: application/json";

HttpRequest classifier_request(const std::string& endpoint, const json& body, std::chrono::seconds limit) {
  HttpRequest r;
  r.method = "POST";
  r.url = endpoint;
  r.headers = {std::string(kJsonType)};
  r.body = dump_json(body);
  r.total_timeout = limit;
  return r;
}

// A lookup: needs a configured endpoint and a non-empty token; an HTTP error status is no answer whatever its body.
std::optional<AiAnswer> lookup(const json& body, const std::optional<std::string>& token, std::chrono::seconds limit,
                               bool with_confidence) {
  if (!ai_endpoint_configured()) return std::nullopt;
  if (!token || token->empty()) return std::nullopt;
  HttpRequest r = classifier_request(ai_endpoint(), body, limit);
  r.headers.push_back("Authorization: Bearer " + *token);
  const HttpResult result = http_request(r);
  if (!result.answered() || result.status >= 400) return std::nullopt;
  return read_answer(result.body, with_confidence);
}

}  // namespace

bool ai_endpoint_acceptable(std::string_view endpoint) {
  endpoint = trim_unicode(endpoint);
  if (starts_with_ascii_ci(endpoint, "https://")) return endpoint.size() > 8;
  if (!starts_with_ascii_ci(endpoint, "http://")) return false;
  std::string_view host = endpoint.substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.starts_with('[') ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
  return iequals_ascii(host, "127.0.0.1") || iequals_ascii(host, "localhost") || host == "[::1]";
}

std::string ai_endpoint() {
  std::string endpoint = env_or_build(kAiEndpointEnv, ZUVRA_AI_ENDPOINT).value_or("");
  const char* env = std::getenv(kAiEndpointEnv);
  if (env == nullptr || endpoint != env || ai_endpoint_acceptable(endpoint)) return endpoint;
  // Plain http to another machine would carry the user's bearer token in clear: the address built in serves.
  static std::once_flag told;
  std::call_once(told, [] { log_ts("{} ignored: only https, or http to this machine, is accepted", kAiEndpointEnv); });
  return env_or_build("", ZUVRA_AI_ENDPOINT).value_or("");
}

bool ai_endpoint_configured() {
  const std::string endpoint = ai_endpoint();
  return !endpoint.empty() && endpoint.find(kAiEndpointPlaceholder) == std::string::npos;
}

std::string address_for_classifier(std::string_view address) {
  std::string_view cut = address.substr(0, address.find_first_of("?#"));
  std::string out(trim_unicode(cut));
  // A user name and password before the host are nobody else's business.
  const size_t scheme = out.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(out.find('/', start), out.size());
  const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start && at < end) out.erase(start, at + 1 - start);
  return out;
}

json site_body(std::string_view host, std::string_view address, std::string_view title) {
  return json{{"domain", host}, {"title", title}, {"url", address_for_classifier(address)}};
}

json app_body(std::string_view name) { return json{{"app", trim_unicode(name)}}; }

json deep_body(std::string_view host) { return json{{"deep", true}, {"domain", host}}; }

std::optional<json> signal_body(std::string_view kind, std::string_view key, std::string_view verdict) {
  const std::string k = trim_lower(key);
  if (k.empty()) return std::nullopt;
  if (verdict != "work" && verdict != "neutral" && verdict != "education" && verdict != "distraction") {
    return std::nullopt;
  }
  return json{{"key", k}, {"kind", kind == "app" ? "app" : "site"}, {"share", true}, {"verdict", verdict}};
}

std::optional<AiAnswer> read_answer(std::string_view body, bool with_confidence) {
  const auto parsed = parse_json(valid_utf8(body));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("classification");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  const std::string text = lower_unicode(it->get<std::string>());
  AiAnswer answer;
  if (text == "work" || text == "education") {
    answer = {"work", Tier::Work};
  } else if (text == "neutral") {
    answer = {"neutral", Tier::Neutral};
  } else if (text == "distraction") {
    answer = {"distraction", Tier::Distraction};
  } else {
    return std::nullopt;
  }
  if (with_confidence) {
    const auto c = parsed->find("confidence");
    if (c != parsed->end() && c->is_number()) {
      answer.confidence = static_cast<int>(std::trunc(std::clamp(c->get<double>(), 0.0, 100.0)));
    }
  }
  return answer;
}

std::optional<AiAnswer> worker_classify(std::string_view host, std::string_view address, std::string_view title,
                                        const std::optional<std::string>& token) {
  return lookup(site_body(host, address, title), token, kAiLookupLimit, true);
}

std::optional<AiAnswer> worker_classify_app(std::string_view name, const std::optional<std::string>& token) {
  return lookup(app_body(name), token, kAiLookupLimit, false);
}

std::optional<AiAnswer> worker_classify_deep(std::string_view host, const std::optional<std::string>& token) {
  return lookup(deep_body(host), token, kAiDeepLimit, false);
}

void share_signal(std::string_view kind, std::string_view key, std::string_view verdict) {
  if (!ai_endpoint_configured()) return;
  const auto body = signal_body(kind, key, verdict);
  if (!body) return;
  (void)http_request(classifier_request(ai_endpoint(), *body, kAiSignalLimit));
}

}  // namespace zuvra
