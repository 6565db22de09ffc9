// Requests to the hosted backend: where it is (address and public key), the one request operation that sorts an
// answer into a JSON value, a network failure or a refusal, and the reader of token responses.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace zuvra {

// Every request to the backend gives up after this long.
inline constexpr std::chrono::milliseconds kBackendRequestLimit{20'000};

struct AuthError {
  enum class Kind { Network, Auth };
  Kind kind = Kind::Network;
  std::string message;

  static AuthError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static AuthError auth(std::string m) { return {Kind::Auth, std::move(m)}; }
  bool is_network() const { return kind == Kind::Network; }

  // The form log lines use: Network("message") or Auth("message"), with " and \ escaped by a backslash.
  std::string text() const;
  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// A success value or an AuthError.
template <class T>
class AuthResult {
 public:
  AuthResult(T value) : v_(std::move(value)) {}            // NOLINT: implicit on purpose
  AuthResult(AuthError error) : v_(std::move(error)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  const AuthError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, AuthError> v_;
};

// Success without a value, or an AuthError.
using AuthStatus = AuthResult<std::monostate>;

// The token set of a successful token response.
struct Session {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> email;
  friend bool operator==(const Session&, const Session&) = default;
};

// Where the backend is: its base address (no trailing slash; paths are appended unchanged) and its public key.
struct BackendConfig {
  std::string url;
  std::string key;
};

// The environment variable's value when it is set, valid UTF-8 and not blank (returned untrimmed); else the
// build-time value when it is not blank; else nothing.
std::optional<std::string> env_or_build(const char* name, std::optional<std::string_view> build_value);

// SUPABASE_URL and SUPABASE_ANON_KEY, else the values given at build time, else the built-in default (the
// program's own backend when start-up runs one; empty texts before that).
BackendConfig base_url();

// True when the environment or the build names a backend address, so that no built-in default is needed.
bool backend_address_configured();

// The built-in default that base_url falls back to: start-up sets it to the backend it runs in process.
void set_default_backend(BackendConfig config);

// True when no backend address is configured and the built-in default (the backend run in process) is in use.
bool embedded_backend_in_use();

// A request to the backend: the base address followed by `path_and_query`, the "apikey" header, the bearer token
// when given, and a JSON body (compact, members in alphabetical order) with its content type when given. The whole
// request may take kBackendRequestLimit.
HttpRequest backend_request(const BackendConfig& config, std::string method, std::string_view path_and_query,
                            const std::optional<std::string>& bearer = std::nullopt,
                            const std::optional<json>& body = std::nullopt,
                            const std::vector<std::string>& extra_headers = {});

// Sends the request as built (backend_request gives it the kBackendRequestLimit time limit) and sorts the outcome: a transport failure is Network "curl exit Some(n)" with libcurl's error number; a status of 500 or
// more, 408 or 429 is Network "http {status}"; a body that is not one JSON value is Network "invalid response";
// anything else succeeds with the parsed body, whatever the status.
AuthResult<json> curl(const HttpRequest& request);

// Sorts an HTTP outcome as `curl` does (exposed for tests of the table).
AuthResult<json> sort_backend_answer(const HttpResult& result);

// A token response: both tokens as texts give a Session (email from user.email when it is a text); anything else
// is Auth with the first present of "error_description", "msg", "error" when it is a text, else
// "authentication failed".
AuthResult<Session> parse_session(const json& value);

}  // namespace zuvra
