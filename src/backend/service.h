// The backend service of our own: the authentication, REST and function requests the program sends to a hosted
// backend, answered from a SQLite file, plus the local sign-in page and the companion page that plays the phone.
// Transport-free: the server (server.h) turns HTTP requests into Request and Response.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/db.h"
#include "backend/jwt.h"
#include "base/json.h"

namespace zuvra::backend {

struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // the query, decoded
  std::map<std::string, std::string> headers;      // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const;
  std::optional<std::string> param(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Response json_response(int status, const ordered_json& body);

// Access tokens live this long.
inline constexpr int64_t kAccessTokenSecs = 3600;
// A refresh token used a second time within this many seconds of its first use gets a new token set (two of the
// program's threads may renew at once); later, the reuse revokes the whole sign-in.
inline constexpr int64_t kRefreshReuseGraceSecs = 10;

class Service {
 public:
  // Opens (or creates) backend.db and the install's secrets (backend_secret, 0600) in the directory.
  explicit Service(const std::filesystem::path& data_dir);

  const std::string& anon_key() const { return anon_key_; }
  // The address the service is reached at ("http://127.0.0.1:port"), for the pages' own links and origin checks.
  void set_origin(std::string origin) { origin_ = std::move(origin); }

  // Answers one request. Never throws: a failure inside becomes a JSON error answer.
  Response handle(const Request& request);
  // The same, with the waits for the database (another request's turn, another connection's lock on the file) ending
  // at `deadline`: none (std::nullopt) when it passed first, with nothing written.
  std::optional<Response> handle(const Request& request,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);

  // Merges the database's write-ahead log into its file, between requests (at exit).
  void checkpoint();

 private:
  struct TokenUser {
    std::string id;
    std::string email;
  };

  Response route(const Request& r);
  Response authorize_page(const Request& r);
  Response authorize_confirm(const Request& r);
  Response token(const Request& r);
  Response table(const Request& r, const std::string& user_id);
  Response table_read(const Request& r, const std::string& table, const std::string& user_id);
  Response table_write(const Request& r, const std::string& table, const std::string& user_id);
  Response rpc(const Request& r, const std::string& user_id);
  Response push(const Request& r, const std::string& user_id);
  Response companion_api(const Request& r);

  // The user of a valid, unexpired access token of a sign-in that was not revoked; or the 401 answer.
  std::variant<TokenUser, Response> bearer_user(const Request& r);
  ordered_json issue_tokens(const std::string& user_id, const std::string& email, const std::string& session_id);
  std::string user_for_email(const std::string& email);
  enum class Conflict { Refuse, Merge, Ignore };
  // Inserts the row (columns already checked against the table) for the user, stamping updated_at.
  void upsert_row(const std::string& table, const std::string& user_id, const json& row, Conflict conflict);
  std::optional<ordered_json> read_row(const std::string& table, const std::string& user_id);

  std::timed_mutex mutex_;  // one request at a time touches the database
  Db db_;
  std::unique_ptr<HmacKey> jwt_key_;  // the install's token secret, made ready once
  std::string anon_key_;
  std::string origin_;
};

}  // namespace zuvra::backend
