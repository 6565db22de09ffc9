/*
 * Runs an HTTP server on its own thread and answers from in-memory maps that stand for the users,
 * codes, tokens and rows of a real backend. A request goes through handle(), which records it,
 * picks a canned reply, waits while its route is held, and then either sends the reply or passes
 * to serve(), which checks the key and access token and picks a serve_ method. Test calls and
 * server threads share this state under mutex_, and changed_ wakes those waiting for a request, a
 * release or the shutdown. The mutex is not recursive, so methods ending in _locked expect the
 * caller to hold it already.
 */
#include "fake_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/time_text.h"

namespace zuvra::testing {

namespace {

// The tables the REST routes know. The name is checked here before tables_ is indexed, so a
// request for an unknown table cannot create an empty one.
const std::set<std::string, std::less<>> kTables = {"user_settings", "mailing_list", "remote_sessions"};

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_empty(httplib::Response& res, int status) {
  res.status = status;
  res.set_content("", "application/json");
}

// Sixteen random bytes as lower-case hex, with dashes before bytes 4, 6, 8 and 10. This gives the
// 8-4-4-4-12 grouping of a UUID, 36 characters in all; no version bits are set.
std::string random_id() {
  const std::string b = random_bytes(16);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[(static_cast<unsigned char>(b[i]) >> 4) & 15];
    out += hex[static_cast<unsigned char>(b[i]) & 15];
  }
  return out;
}

// Builds a token with a readable header and payload, but the signature is 32 random bytes, so it
// cannot be verified. The fake itself accepts a token by finding it in access_, not by decoding
// it. The random session_id and signature keep two tokens for one user in the same second apart.
std::string jwt_for(const FakeUser& user) {
  const json head = {{"alg", "HS256"}, {"typ", "JWT"}};
  const json payload = {{"sub", user.id},
                        {"email", user.email},
                        {"role", "authenticated"},
                        {"exp", clock().now_unix() + 3600},
                        {"session_id", random_id()}};
  return base64url_encode(head.dump()) + "." + base64url_encode(payload.dump()) + "." +
         base64url_encode(random_bytes(32));
}

// Closes the server's side of the connection that came from `remote_port`, so the client gets no answer at all.
// The server library does not hand its sockets to handlers, so the socket is found by its two addresses.
void drop_connection(uint16_t local_port, int remote_port) {
  std::error_code ec;
  // Each entry here is an open descriptor of this process, named by its number. With the error
  // code passed in, a directory that cannot be opened gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Files, pipes and other descriptors that are not sockets fail this call and are skipped. A
    // listening socket passes it but has no peer, so the next call rules it out.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Both ports must match in this direction. When the client runs in the same process, its own
    // socket has the two ports swapped and is left alone. The socket is shut down but not closed,
    // because the server library still owns the descriptor.
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// Applies a comma-separated column list to a row. A column the row lacks comes back as null: "a,b"
// on {"a":1} gives {"a":1,"b":null}. An empty list or "*" returns the whole row.
json project(const json& row, const std::string& select) {
  if (select.empty() || select == "*") return row;
  json out = json::object();
  size_t start = 0;
  // The bound includes the end of the string, so a trailing comma is harmless: for "a," the second
  // round starts at 2, finds an empty name, skips it and stops.
  while (start <= select.size()) {
    const size_t comma = select.find(',', start);
    const std::string col = select.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!col.empty()) out[col] = row.contains(col) ? row[col] : json(nullptr);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Text form of a value for comparing with a query filter. Strings are taken without their JSON
// quotes; other values are dumped, so true becomes "true" and 3 becomes "3".
std::string column_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals_ascii(k, name)) return v;
  }
  return "";
}

// Tells a header sent with an empty value from one that was not sent; header() returns "" for
// both.
bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals_ascii(k, name)) return true;
  }
  return false;
}

std::string RecordedRequest::param(std::string_view name) const {
  const auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

// Parsing does not throw. Bad input gives a discarded value, for which is_object() and is_array()
// are false, so callers must check the type before reading fields.
json RecordedRequest::json_body() const { return json::parse(body, nullptr, false); }

FakeBackend::FakeBackend() : server_(std::make_unique<httplib::Server>()) {
  // A client that hangs up makes the server's next write fail; that must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  signing_in_ = add_user("user@example.com");
  // One handler takes all paths of these five methods, so requests to unknown routes are recorded
  // too and can be given canned answers.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h);
  // Binding is done before the thread starts, so the port is known and port_ is written before a
  // handler can read it. A failure throws while there is no thread to join yet.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake backend: cannot listen on 127.0.0.1");
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the server loop runs, so the constructor waits for it.
  for (int i = 0; i < 10'000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Set under the mutex so that a waiter cannot check the flag, miss the change and then sleep
    // through the notification. Held and delayed requests must be woken before the join below,
    // since their handlers would otherwise keep the server thread from ending.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBackend::answer(const std::string& method, const std::string& path, CannedReply reply, int times) {
  std::lock_guard<std::mutex> l(mutex_);
  // Order matters, because handle() uses the first entry that matches. With reply A added for 2
  // times and then B for 0, the route answers A, A, and B from then on. An entry with 0 is not
  // used up, so it hides later ones for its route until clear_answers().
  canned_.push_back({method, path, std::move(reply), times});
}

void FakeBackend::clear_answers() {
  std::lock_guard<std::mutex> l(mutex_);
  // A request that has already picked its reply, such as one still held or delayed, has its own
  // copy and will still send it.
  canned_.clear();
}

void FakeBackend::hold(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> l(mutex_);
  // The routes form a set, so holding one twice has no further effect, and a single release() lets
  // go of all held routes.
  held_.emplace(method, path);
}

void FakeBackend::release() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    held_.clear();
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard<std::mutex> l(mutex_);
  // Returns a copy, so the caller can go through it without the lock while the server records
  // more.
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requests(std::string_view method, std::string_view path) const {
  std::lock_guard<std::mutex> l(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeBackend::clear_requests() {
  std::lock_guard<std::mutex> l(mutex_);
  requests_.clear();
}

size_t FakeBackend::wait_for(std::string_view method, std::string_view path, size_t n,
                             std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(mutex_);
  size_t count = 0;
  changed_.wait_for(l, limit, [&] {
    // The count starts afresh at each wake-up, as the predicate can run many times and
    // clear_requests() may have emptied the list meanwhile. On a timeout the predicate runs once
    // more, so the result is current and may be below n.
    count = 0;
    for (const auto& r : requests_) count += r.method == method && r.path == path;
    return count >= n || stopping_;
  });
  return count;
}

FakeUser FakeBackend::add_user(const std::string& email) {
  std::lock_guard<std::mutex> l(mutex_);
  FakeUser u{random_id(), email};
  // Adding a user does not change who the authorize page signs in; that takes sign_in_as(). The
  // same email added twice gives two users with different ids.
  users_[u.id] = u;
  return u;
}

void FakeBackend::sign_in_as(const FakeUser& user) {
  std::lock_guard<std::mutex> l(mutex_);
  // The user is registered here as well, because tokens store only the id and users_.at() throws
  // for an id that is not in the map.
  users_[user.id] = user;
  signing_in_ = user;
}

FakeUser FakeBackend::default_user() const {
  std::lock_guard<std::mutex> l(mutex_);
  return signing_in_;
}

void FakeBackend::cancel_next_authorize() {
  std::lock_guard<std::mutex> l(mutex_);
  cancel_next_ = true;
}

FakeTokens FakeBackend::issue_tokens(const FakeUser& user) {
  std::lock_guard<std::mutex> l(mutex_);
  users_[user.id] = user;
  return issue_tokens_locked(user);
}

// The caller must hold mutex_ and have the user in users_. Earlier tokens of the same user stay
// valid, as new ones are only added.
FakeTokens FakeBackend::issue_tokens_locked(const FakeUser& user) {
  FakeTokens t{jwt_for(user), base64url_encode(random_bytes(12))};
  access_[t.access_token] = user.id;
  refresh_[t.refresh_token] = user.id;
  return t;
}

bool FakeBackend::access_token_valid(const std::string& token) const {
  std::lock_guard<std::mutex> l(mutex_);
  return access_.count(token) > 0;
}

bool FakeBackend::refresh_token_valid(const std::string& token) const {
  std::lock_guard<std::mutex> l(mutex_);
  return refresh_.count(token) > 0;
}

void FakeBackend::expire_access_tokens() {
  std::lock_guard<std::mutex> l(mutex_);
  // Refresh tokens are kept, so a client that now gets 401 can still obtain a new access token.
  // This is how a test forces a refresh.
  access_.clear();
}

void FakeBackend::revoke_refresh_tokens() {
  std::lock_guard<std::mutex> l(mutex_);
  refresh_.clear();
}

json FakeBackend::user_settings(const std::string& user_id) const {
  std::lock_guard<std::mutex> l(mutex_);
  const auto t = tables_.find("user_settings");
  if (t == tables_.end() || !t->second.count(user_id)) return nullptr;
  return t->second.at(user_id);
}

void FakeBackend::set_user_settings(const std::string& user_id, const json& row) {
  std::lock_guard<std::mutex> l(mutex_);
  json r = row;
  // The stored row is replaced, not merged as in a POST to the table, and its user_id is set to
  // the map key whatever the given row says.
  r["user_id"] = user_id;
  tables_["user_settings"][user_id] = r;
}

std::optional<bool> FakeBackend::marketing_opt_in(const std::string& user_id) const {
  std::lock_guard<std::mutex> l(mutex_);
  const auto t = tables_.find("mailing_list");
  if (t == tables_.end() || !t->second.count(user_id)) return std::nullopt;
  const json& row = t->second.at(user_id);
  // Without a row, or with a value that is not a boolean, the result is empty, which is different
  // from an explicit false. The contains() check must come first, since indexing a const JSON
  // object with a missing key is undefined.
  if (!row.contains("marketing_opt_in") || !row["marketing_opt_in"].is_boolean()) return std::nullopt;
  return row["marketing_opt_in"].get<bool>();
}

void FakeBackend::set_marketing_opt_in(const std::string& user_id, bool opt_in) {
  std::lock_guard<std::mutex> l(mutex_);
  tables_["mailing_list"][user_id] = {{"user_id", user_id}, {"marketing_opt_in", opt_in}};
}

int64_t FakeBackend::classification_count(const std::string& user_id) const {
  std::lock_guard<std::mutex> l(mutex_);
  const auto it = counts_.find(user_id);
  return it == counts_.end() ? 0 : it->second;
}

json FakeBackend::remote_session(const std::string& user_id) const {
  std::lock_guard<std::mutex> l(mutex_);
  const auto t = tables_.find("remote_sessions");
  if (t == tables_.end() || !t->second.count(user_id)) return nullptr;
  return t->second.at(user_id);
}

void FakeBackend::phone_write_session(const std::string& user_id, const json& fields) {
  std::lock_guard<std::mutex> l(mutex_);
  json& row = tables_["remote_sessions"][user_id];
  // Indexing the map creates a null value for a new user, which has to become an object before
  // fields are merged into it.
  if (!row.is_object()) row = json::object();
  for (const auto& [k, v] : fields.items()) row[k] = v;
  row["user_id"] = user_id;
  // This looks at the given fields, not at the stored row. An earlier source is therefore replaced
  // by "iphone" when the write does not name one, and updated_at is renewed in the same way.
  if (!fields.contains("source")) row["source"] = "iphone";
  if (!fields.contains("updated_at")) row["updated_at"] = to_rfc3339_utc(clock().now_local());
}

void FakeBackend::set_phone_registered(const std::string& user_id, bool registered) {
  std::lock_guard<std::mutex> l(mutex_);
  if (registered) {
    phones_.insert(user_id);
  } else {
    phones_.erase(user_id);
  }
}

// Returns true when the full delay has passed and false when the fake began to stop. The mutex is
// released during the wait, so other requests go on.
bool FakeBackend::wait_delay(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> l(mutex_);
  return !changed_.wait_for(l, delay, [this] { return stopping_; });
}

void FakeBackend::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  // The query is cut from the raw target to keep its percent-encoding: for "/a?x=%20" it is
  // "x=%20", while params holds the decoded value.
  const size_t q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) {
    // The server library adds these itself; they were not sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  r.client_port = req.remote_port;

  std::optional<CannedReply> canned;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Recording and picking the reply happen under one lock, so simultaneous requests cannot take
    // the same last use of an entry. The reply is picked before any hold, so an answer() added
    // while the request is held does not affect it.
    requests_.push_back(r);
    for (auto it = canned_.begin(); it != canned_.end(); ++it) {
      if (it->method != r.method || it->path != r.path) continue;
      canned = it->reply;
      // The reply was copied above, so the entry can be erased once its last use is spent. Leaving
      // the loop right after keeps the erased iterator from being advanced.
      if (it->left > 0 && --it->left == 0) canned_.erase(it);
      break;
    }
  }
  // Sent before the hold below, so wait_for() can see a request that is still unanswered. A test
  // can hold a route, wait for the request to arrive, act, and then release it.
  changed_.notify_all();

  {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait(l, [&] { return stopping_ || !held_.count({r.method, r.path}); });
    if (stopping_) {
      l.unlock();
      send_json(res, 503, {{"message", "fake backend stopping"}});
      return;
    }
  }

  if (canned) {
    // The delay runs after the hold has ended, so the two add up.
    if (canned->delay.count() > 0 && !wait_delay(canned->delay)) {
      send_json(res, 503, {{"message", "fake backend stopping"}});
      return;
    }
    if (canned->drop) {
      drop_connection(port_, req.remote_port);
      // The handler still has to leave some response. The socket is already shut down, so this 500
      // does not reach the client.
      send_empty(res, 500);
      return;
    }
    // A pass-through reply contributes only its delay; its status, headers and body are ignored
    // and serve() answers below.
    if (!canned->pass_through) {
      res.status = canned->status;
      for (const auto& [k, v] : canned->headers) res.set_header(k, v);
      res.set_content(canned->body, canned->content_type);
      return;
    }
  }
  serve(req, res, r);
}

void FakeBackend::serve(const httplib::Request&, httplib::Response& res, const RecordedRequest& r) {
  if (r.method == "GET" && r.path == "/auth/v1/authorize") {
    serve_authorize(r, res);  // opened in a browser: no key
    return;
  }
  if (r.path == kClassifierPath) {
    serve_classifier(r, res);  // a service of its own: no key
    return;
  }
  // The two routes above are handled before this check because they carry no key. The token route
  // below needs the key but no access token, since a client comes there to get one.
  if (r.header("apikey") != kAnonKey) {
    send_json(res, 401, {{"message", "Invalid API key"}});
    return;
  }
  if (r.method == "POST" && r.path == "/auth/v1/token") {
    serve_token(r, res);
    return;
  }
  const bool rest = r.path.starts_with("/rest/v1/");
  const bool function = r.path.starts_with("/functions/v1/");
  // Unknown routes get 404 before the access token is looked at, so they do not appear as expired
  // sessions.
  if (!rest && !function) {
    send_json(res, 404, {{"message", "no route " + r.method + " " + r.path}});
    return;
  }
  std::string user_id;
  {
    // The lock covers only the token lookup. It must end before the serve methods below, which
    // lock the same mutex themselves.
    std::lock_guard<std::mutex> l(mutex_);
    const std::string auth = r.header("Authorization");
    // The scheme is matched exactly, including case: "Bearer abc" gives the token "abc". A missing
    // header, another scheme and an expired token all end in the same 401.
    const auto user = auth.starts_with("Bearer ") ? user_of_access_locked(auth.substr(7)) : std::nullopt;
    if (!user) {
      send_json(res, 401, {{"code", "PGRST301"}, {"details", nullptr}, {"hint", nullptr}, {"message", "JWT expired"}});
      return;
    }
    user_id = user->id;
  }
  if (function) {
    serve_push(r, res, user_id);
  } else if (r.path.starts_with("/rest/v1/rpc/")) {
    serve_rpc(r, res, user_id);
  } else {
    serve_table(r, res, user_id);
  }
}

std::optional<FakeUser> FakeBackend::user_of_access_locked(const std::string& token) const {
  const auto it = access_.find(token);
  if (it == access_.end()) return std::nullopt;
  return users_.at(it->second);
}

void FakeBackend::serve_authorize(const RecordedRequest& r, httplib::Response& res) {
  const std::string provider = r.param("provider");
  if (provider != "google" && provider != "apple") {
    send_json(res, 400, {{"code", 400}, {"error_code", "validation_failed"},
                         {"msg", "Unsupported provider: provider is not enabled"}});
    return;
  }
  const std::string redirect = r.param("redirect_to");
  const std::string challenge = r.param("code_challenge");
  if (!redirect.starts_with("http://127.0.0.1:") || challenge.empty() || r.param("code_challenge_method") != "S256") {
    send_json(res, 400, {{"code", 400}, {"error_code", "validation_failed"}, {"msg", "invalid authorize request"}});
    return;
  }
  // Keeps a query the redirect already has: "/cb" becomes "/cb?code=...", and "/cb?s=1" becomes
  // "/cb?s=1&code=...".
  const char sep = redirect.find('?') == std::string::npos ? '?' : '&';
  std::string location;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (cancel_next_) {
      cancel_next_ = false;
      location = redirect + sep + "error=access_denied&error_description=The+user+cancelled";
    } else {
      const std::string code = random_id();
      // The code stores the user of this moment, so a later sign_in_as() does not change whom it
      // signs in. The challenge is kept for the token request to prove itself against.
      codes_[code] = {challenge, signing_in_};
      location = redirect + sep + "code=" + code;
    }
  }
  res.status = 302;
  res.set_header("Location", location);
}

void FakeBackend::serve_token(const RecordedRequest& r, httplib::Response& res) {
  const std::string grant = r.param("grant_type");
  const json body = r.json_body();
  auto refuse = [&](int status, const char* code, const std::string& msg) {
    send_json(res, status, {{"code", status}, {"error_code", code}, {"msg", msg}});
  };
  // Must run with mutex_ held, as it calls issue_tokens_locked(); both uses come after the lock
  // below.
  auto grant_tokens = [&](const FakeUser& user) {
    const FakeTokens t = issue_tokens_locked(user);
    send_json(res, 200,
              {{"access_token", t.access_token},
               {"token_type", "bearer"},
               {"expires_in", 3600},
               {"expires_at", clock().now_unix() + 3600},
               {"refresh_token", t.refresh_token},
               {"user", {{"id", user.id}, {"aud", "authenticated"}, {"role", "authenticated"}, {"email", user.email}}}});
  };
  if (!body.is_object()) {
    refuse(400, "bad_json", "Could not parse request body as JSON");
    return;
  }
  std::lock_guard<std::mutex> l(mutex_);
  if (grant == "pkce") {
    // An absent field gives null, so the string check below covers both a missing value and one of
    // the wrong type.
    const json code = body.value("auth_code", json());
    const json verifier = body.value("code_verifier", json());
    if (!code.is_string() || !verifier.is_string()) {
      refuse(400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
      return;
    }
    const auto it = codes_.find(code.get<std::string>());
    if (it == codes_.end()) {
      refuse(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
      return;
    }
    // The proof key: SHA-256 of the verifier, URL-safe Base64 without padding, must equal the challenge.
    if (base64url_encode(sha256(verifier.get<std::string>())) != it->second.challenge) {
      refuse(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
      return;
    }
    // Copied before the erase, which would leave a reference into the entry dangling. A code works
    // once, but a wrong verifier returns earlier and leaves it usable.
    const FakeUser user = it->second.user;
    codes_.erase(it);
    grant_tokens(user);
    return;
  }
  if (grant == "refresh_token") {
    const json token = body.value("refresh_token", json());
    // A token that is missing or not a string is treated like an unknown one and gets the same
    // refusal.
    const auto it = token.is_string() ? refresh_.find(token.get<std::string>()) : refresh_.end();
    if (it == refresh_.end()) {
      refuse(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
      return;
    }
    const FakeUser user = users_.at(it->second);
    refresh_.erase(it);  // refresh tokens are used once
    grant_tokens(user);
    return;
  }
  refuse(400, "validation_failed", "unsupported_grant_type");
}

void FakeBackend::serve_table(const RecordedRequest& r, httplib::Response& res, const std::string& user_id) {
  const std::string table = r.path.substr(std::string_view("/rest/v1/").size());
  if (!kTables.count(table)) {
    send_json(res, 404, {{"code", "42P01"}, {"message", "relation \"public." + table + "\" does not exist"}});
    return;
  }
  std::lock_guard<std::mutex> l(mutex_);
  auto& rows = tables_[table];
  if (r.method == "GET") {
    // Row-level security: a user sees only their own row. Filters of the form column=eq.value narrow it further.
    json out = json::array();
    const auto it = rows.find(user_id);
    bool match = it != rows.end();
    for (const auto& [k, v] : r.params) {
      // Parameters that shape the result, and filters with another operator than eq, are skipped,
      // not refused. For "user_id=eq.abc" the text after the first three characters, "abc", is
      // compared with the column; a row without that column does not match.
      if (!match || k == "select" || k == "limit" || k == "order" || !v.starts_with("eq.")) continue;
      match = it->second.contains(k) && column_text(it->second[k]) == v.substr(3);
    }
    // The answer is an array even for a single row, and an empty one with status 200 when nothing
    // matches.
    if (match && r.param("limit") != "0") out.push_back(project(it->second, r.param("select")));
    send_json(res, 200, out);
    return;
  }
  if (r.method != "POST") {
    send_json(res, 405, {{"message", "method not allowed"}});
    return;
  }
  // One row as an object, or an array of rows (a bulk upsert, as the live-session row is sent); each is the user's.
  json body = r.json_body();
  if (body.is_object()) body = json::array({body});
  // A body that is not JSON was discarded by the parser and is no array, so it fails here together
  // with empty arrays and arrays holding anything but objects.
  const bool rows_ok = body.is_array() && !body.empty() &&
                       std::all_of(body.begin(), body.end(), [](const json& b) { return b.is_object(); });
  if (!rows_ok) {
    send_json(res, 400, {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
    return;
  }
  // All rows are checked before anything is written, so one row naming another user rejects the
  // whole request. A row without user_id is accepted and gets the caller's id below.
  for (const json& b : body) {
    if (b.contains("user_id") && b["user_id"] != user_id) {
      send_json(res, 403, {{"code", "42501"},
                           {"message", "new row violates row-level security policy for table \"" + table + "\""}});
      return;
    }
  }
  const bool exists = rows.count(user_id) > 0;
  // Without the merge preference this is a plain insert, which conflicts with the row the user
  // already has. With it, columns that are not sent keep their stored values.
  if (exists && r.header("Prefer").find("resolution=merge-duplicates") == std::string::npos) {
    send_json(res, 409, {{"code", "23505"}, {"message", "duplicate key value violates unique constraint"}});
    return;
  }
  json& row = rows[user_id];
  if (!row.is_object()) row = json::object();
  // A user has one row per table, so the rows of a bulk body are merged in order and the last
  // value wins: [{"a":1},{"a":2,"b":3}] stores a=2 and b=3.
  for (const json& b : body) {
    for (const auto& [k, v] : b.items()) row[k] = v;
  }
  row["user_id"] = user_id;
  // The server's time replaces an updated_at sent by the client, whereas phone_write_session()
  // keeps the one it is given.
  if (table == "remote_sessions") row["updated_at"] = to_rfc3339_utc(clock().now_local());
  if (r.header("Prefer").find("return=representation") != std::string::npos) {
    send_json(res, 201, json::array({row}));
  } else {
    send_empty(res, 201);
  }
}

void FakeBackend::serve_rpc(const RecordedRequest& r, httplib::Response& res, const std::string& user_id) {
  const std::string name = r.path.substr(std::string_view("/rest/v1/rpc/").size());
  const json body = r.json_body();
  auto not_found = [&] {
    send_json(res, 404, {{"code", "PGRST202"},
                         {"message", "Could not find the function public." + name + " in the schema cache"}});
  };
  if (r.method != "POST" || !body.is_object()) {
    not_found();
    return;
  }
  std::lock_guard<std::mutex> l(mutex_);
  // The body must hold exactly the expected argument with the right type. An extra, missing or
  // mistyped argument falls through to the same 404 as an unknown function name.
  if ((name == "set_marketing_opt_in" || name == "record_marketing_opt_in") && body.size() == 1 &&
      body.contains("p_opt_in") && body["p_opt_in"].is_boolean()) {
    tables_["mailing_list"][user_id] = {{"user_id", user_id}, {"marketing_opt_in", body["p_opt_in"]}};
    send_empty(res, 204);  // functions returning nothing answer 204 without a body
    return;
  }
  if (name == "record_my_classification" && body.size() == 1 && body.contains("p_count") &&
      body["p_count"].is_number_integer() && body["p_count"].get<int64_t>() >= 0) {
    // Adds to the user's total and does not replace it: calls with 3 and then 4 leave 7. The first
    // call starts from 0, and a negative count has already been turned away.
    counts_[user_id] += body["p_count"].get<int64_t>();
    send_empty(res, 204);
    return;
  }
  not_found();
}

void FakeBackend::serve_push(const RecordedRequest& r, httplib::Response& res, const std::string& user_id) {
  if (r.method != "POST" || r.path != "/functions/v1/session-push") {
    send_json(res, 404, {{"error", "no such function"}});
    return;
  }
  const json body = r.json_body();
  if (!body.is_object() || !body.contains("type")) {
    send_json(res, 400, {{"error", "invalid notice"}});
    return;
  }
  std::lock_guard<std::mutex> l(mutex_);
  // A user without a registered phone gets 404 for a valid notice, after the body check has
  // passed. Nothing is delivered on success; a test finds the notice among the recorded requests.
  if (!phones_.count(user_id)) {
    send_json(res, 404, {{"error", "no registered device"}});
    return;
  }
  send_json(res, 200, {{"sent", 1}});
}

}  // namespace zuvra::testing
