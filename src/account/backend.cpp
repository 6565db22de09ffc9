/*
 * Finds the backend's address and key, builds requests to it and sorts the answers. A call usually
 * runs base_url, backend_request, then curl, which hands the outcome to sort_backend_answer; token
 * responses go on to parse_session. The only shared state is the built-in default, kept under its
 * own mutex, and it counts only while no address is configured.
 */
#include "account/backend.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"

#ifndef ZUVRA_SUPABASE_URL
#define ZUVRA_SUPABASE_URL ""
#endif
#ifndef ZUVRA_SUPABASE_ANON_KEY
#define ZUVRA_SUPABASE_ANON_KEY ""
#endif

namespace zuvra {

// A message of say "hi" with kind Auth becomes Auth("say \"hi\"").
std::string AuthError::text() const {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fmt::format("{}(\"{}\")", kind == Kind::Network ? "Network" : "Auth", escaped);
}

// The trimmed text only decides whether a value is blank. A blank or badly encoded variable does
// not hide the build value; it is passed over as if unset.
std::optional<std::string> env_or_build(const char* name, std::optional<std::string_view> build_value) {
  if (const char* v = std::getenv(name)) {
    const std::string_view value(v);
    if (is_valid_utf8(value) && !trim_unicode(value).empty()) return std::string(value);
  }
  if (build_value && !trim_unicode(*build_value).empty()) return std::string(*build_value);
  return std::nullopt;
}

namespace {

std::mutex default_mutex;  // a leaf: held only to copy the default
BackendConfig built_in_default;

BackendConfig default_backend() {
  std::lock_guard<std::mutex> lock(default_mutex);
  return built_in_default;
}

}  // namespace

BackendConfig base_url() {
  auto url = env_or_build("SUPABASE_URL", ZUVRA_SUPABASE_URL);
  if (!url) {
    // One copy serves both the test and the return, so a set_default_backend in between can't mix
    // two configurations. Address and key are taken together: SUPABASE_ANON_KEY set alone does not
    // replace the default's key.
    BackendConfig fallback = default_backend();
    if (!fallback.url.empty()) return fallback;
  }
  return {url.value_or(""), env_or_build("SUPABASE_ANON_KEY", ZUVRA_SUPABASE_ANON_KEY).value_or("")};
}

bool backend_address_configured() { return env_or_build("SUPABASE_URL", ZUVRA_SUPABASE_URL).has_value(); }

void set_default_backend(BackendConfig config) {
  std::lock_guard<std::mutex> lock(default_mutex);
  built_in_default = std::move(config);
}

bool embedded_backend_in_use() { return !backend_address_configured() && !default_backend().url.empty(); }

// Only builds the request; nothing is sent here. The extra headers come last and are added to the
// standard ones, not put in their place.
HttpRequest backend_request(const BackendConfig& config, std::string method, std::string_view path_and_query,
                            const std::optional<std::string>& bearer, const std::optional<json>& body,
                            const std::vector<std::string>& extra_headers) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = config.url + std::string(path_and_query);
  r.headers.push_back("apikey: " + config.key);
  if (bearer) r.headers.push_back("Authorization: Bearer " + *bearer);
  if (body) {
    r.headers.emplace_back("Content-Type: application/json");
    r.body = dump_json(*body);
  }
  for (const auto& h : extra_headers) r.headers.push_back(h);
  r.total_timeout = kBackendRequestLimit;
  return r;
}

// The order of the checks matters. A transport failure has no status to look at, and the status is
// judged before the body, so a 503 with an HTML page reads as "http 503" and not "invalid
// response". A 400 with a JSON body succeeds here, and it is for the reader of the value, such as
// parse_session, to find the refusal in it.
AuthResult<json> sort_backend_answer(const HttpResult& result) {
  if (!result.answered()) return AuthError::network(fmt::format("curl exit Some({})", result.curl_code));
  const uint16_t status = result.status;
  if (status >= 500 || status == 408 || status == 429) return AuthError::network(fmt::format("http {}", status));
  auto value = parse_json(valid_utf8(result.body));
  if (!value) return AuthError::network("invalid response");
  return std::move(*value);
}

AuthResult<json> curl(const HttpRequest& request) { return sort_backend_answer(http_request(request)); }

// Sees only the JSON, not the status: having both tokens is what makes it a success. A missing or
// odd email does not spoil the session.
AuthResult<Session> parse_session(const json& value) {
  if (value.is_object()) {
    const auto access = value.find("access_token");
    const auto refresh = value.find("refresh_token");
    if (access != value.end() && access->is_string() && refresh != value.end() && refresh->is_string()) {
      Session s{access->get<std::string>(), refresh->get<std::string>(), std::nullopt};
      const auto user = value.find("user");
      if (user != value.end() && user->is_object()) {
        const auto email = user->find("email");
        if (email != user->end() && email->is_string()) s.email = email->get<std::string>();
      }
      return s;
    }
    // The first member present decides, even if it is not a text: {"msg": 5, "error": "x"} gives
    // "authentication failed", not "x".
    for (const char* member : {"error_description", "msg", "error"}) {
      const auto it = value.find(member);
      if (it == value.end()) continue;
      return AuthError::auth(it->is_string() ? it->get<std::string>() : "authentication failed");
    }
  }
  return AuthError::auth("authentication failed");
}

}  // namespace zuvra
