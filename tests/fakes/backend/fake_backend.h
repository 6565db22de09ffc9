// A fake of the hosted backend for tests: an HTTP server on 127.0.0.1 (a free port) that speaks the requests the
// program sends (sign-in with PKCE, token refresh, the user's settings row, the mailing list and procedures, the
// live-session rows, the push function, and the AI classifier with its signals), keeps the state a real project would keep, records every request, and can
// be told to answer a route with a chosen status and body, after a delay, or by dropping the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zuvra::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, as sent (percent-encoding kept)
  std::multimap<std::string, std::string> params;   // the query decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int client_port = 0;  // the sender's end of the connection it came over

  // The first header of that name (any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first query parameter of that name (decoded), or "".
  std::string param(std::string_view name) const;
  // The body as JSON (discarded when it is not JSON).
  json json_body() const;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before answering (cut short when the fake stops)
  bool drop = false;                   // close the connection without any answer
  bool pass_through = false;           // after the delay, let the simulated service answer
};

struct FakeUser {
  std::string id;
  std::string email;
};

struct FakeTokens {
  std::string access_token;   // a JWT whose payload carries "sub" (the user id) and "email"
  std::string refresh_token;
};

class FakeBackend {
 public:
  static constexpr const char* kAnonKey = "test-anon-key";

  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const;  // "http://127.0.0.1:{port}", no trailing slash
  uint16_t port() const { return port_; }
  std::string key() const { return kAnonKey; }

  // --- Canned answers -------------------------------------------------------------------------------------------
  // The next `times` requests with this method and path (query ignored) get `reply` instead of the service's
  // answer; times 0: every such request until cleared. A later call for the same route queues behind earlier ones.
  void answer(const std::string& method, const std::string& path, CannedReply reply, int times = 0);
  void clear_answers();

  // --- Held routes ----------------------------------------------------------------------------------------------
  // Requests with this method and path are recorded and then kept waiting, unanswered, until release() (or until
  // the fake stops); then they are answered as usual.
  void hold(const std::string& method, const std::string& path);
  void release();

  // --- Recorded requests ----------------------------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Waits until at least `n` such requests were recorded or `limit` passed; returns how many there are.
  size_t wait_for(std::string_view method, std::string_view path, size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // --- The simulated service ------------------------------------------------------------------------------------
  FakeUser add_user(const std::string& email);
  // The user the authorize page signs in; at start a user "user@example.com".
  void sign_in_as(const FakeUser& user);
  FakeUser default_user() const;
  // The next authorize redirect carries error=access_denied instead of a code (the user cancelled).
  void cancel_next_authorize();

  FakeTokens issue_tokens(const FakeUser& user);
  bool access_token_valid(const std::string& token) const;
  bool refresh_token_valid(const std::string& token) const;
  void expire_access_tokens();   // every access token issued so far is answered 401
  void revoke_refresh_tokens();  // every refresh token issued so far is refused

  // Rows as the service holds them (null when there is none).
  json user_settings(const std::string& user_id) const;
  void set_user_settings(const std::string& user_id, const json& row);
  std::optional<bool> marketing_opt_in(const std::string& user_id) const;
  void set_marketing_opt_in(const std::string& user_id, bool opt_in);
  int64_t classification_count(const std::string& user_id) const;
  json remote_session(const std::string& user_id) const;
  // Writes the live-session row as the phone app does: merged, source "iphone" unless given, updated_at stamped
  // with the current time unless given.
  void phone_write_session(const std::string& user_id, const json& fields);
  void set_phone_registered(const std::string& user_id, bool registered);

  // --- The AI classifier ----------------------------------------------------------------------------------------
  // POST {url()}/classify: a site {"domain","title","url"}, an application {"app"} or a deep pass
  // {"deep":true,"domain"}, each with a bearer access token this fake issued (else 401); or an anonymous signal
  // {"key","kind","share":true,"verdict"} without one (answered {"ok":true}). Any other body is 400.
  static constexpr const char* kClassifierPath = "/classify";
  std::string classifier_url() const { return url() + kClassifierPath; }
  // The answer body to a site's first pass, to its deep pass, or to an application (by its name as sent). Sites and
  // applications without one are answered {"classification":"neutral","confidence":100}, deep passes
  // {"classification":"neutral"}.
  void set_site_answer(const std::string& domain, json answer);
  void set_deep_answer(const std::string& domain, json answer);
  void set_app_answer(const std::string& app, json answer);

 private:
  struct Canned {
    std::string method, path;
    CannedReply reply;
    int left;  // 0: forever
  };
  struct PendingCode {
    std::string challenge;
    FakeUser user;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  void serve(const httplib::Request& req, httplib::Response& res, const RecordedRequest& r);
  void serve_authorize(const RecordedRequest& r, httplib::Response& res);
  void serve_token(const RecordedRequest& r, httplib::Response& res);
  void serve_table(const RecordedRequest& r, httplib::Response& res, const std::string& user_id);
  void serve_rpc(const RecordedRequest& r, httplib::Response& res, const std::string& user_id);
  void serve_push(const RecordedRequest& r, httplib::Response& res, const std::string& user_id);
  void serve_classifier(const RecordedRequest& r, httplib::Response& res);
  FakeTokens issue_tokens_locked(const FakeUser& user);
  std::optional<FakeUser> user_of_access_locked(const std::string& token) const;
  bool wait_delay(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<Canned> canned_;
  std::set<std::pair<std::string, std::string>> held_;

  std::map<std::string, FakeUser> users_;  // by id
  FakeUser signing_in_;
  bool cancel_next_ = false;
  std::map<std::string, PendingCode> codes_;
  std::map<std::string, std::string> access_;   // token -> user id
  std::map<std::string, std::string> refresh_;  // token -> user id
  std::map<std::string, std::map<std::string, json>> tables_;  // table -> user id -> row
  std::map<std::string, int64_t> counts_;
  std::set<std::string> phones_;
  std::map<std::string, json> site_answers_, deep_answers_, app_answers_;
};

}  // namespace zuvra::testing
