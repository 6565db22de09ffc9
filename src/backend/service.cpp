/*
 * Answers parsed requests out of one SQLite file. The constructor creates the directory, the
 * tables and the secrets; after that handle() takes the mutex, bounds the lock waits, and passes
 * the request to route(), which picks a handler by path. Data requests must pass two gates in
 * turn: the install's API key, then a bearer token that bearer_user() checks against both its
 * signature and the session row. issue_tokens() writes the claims that bearer_user() later reads,
 * so the two must change together.
 */
#include "backend/service.h"

#include <pwd.h>
#include <unistd.h>

#include "backend/jwt.h"
#include "backend/tables.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/time_text.h"

namespace zuvra::backend {

namespace {

// Run at every start, so each statement must be harmless on a database that already has the table.
// IF NOT EXISTS also means that editing a column here does not change an existing file. Times in
// INTEGER columns are Unix seconds and those in TEXT columns are formatted text. Where user_id is
// the primary key, a user has at most one row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sign_in_flows (
  id_hash TEXT PRIMARY KEY, challenge TEXT NOT NULL, redirect_to TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS auth_codes (
  code_hash TEXT PRIMARY KEY, challenge TEXT NOT NULL, user_id TEXT NOT NULL REFERENCES users(id),
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS auth_sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), created_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES auth_sessions(id), created_at INTEGER NOT NULL,
  used_at INTEGER);
CREATE TABLE IF NOT EXISTS user_settings (
  user_id TEXT PRIMARY KEY REFERENCES users(id), response_mode TEXT, focus_mode INTEGER,
  share_classifications INTEGER, updated_by TEXT, updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS mailing_list (
  user_id TEXT PRIMARY KEY REFERENCES users(id), marketing_opt_in INTEGER, prompt_answered_at TEXT,
  updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS remote_sessions (
  user_id TEXT PRIMARY KEY REFERENCES users(id), active INTEGER DEFAULT 0, mode TEXT DEFAULT 'balanced',
  budget_minutes INTEGER DEFAULT 15, escalation INTEGER DEFAULT 0, ask_after_secs INTEGER, end_prompt_at TEXT,
  started_at TEXT, source TEXT DEFAULT 'desktop', phone_drifting_since TEXT, phone_still_working_at TEXT,
  updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS classification_counts (
  user_id TEXT PRIMARY KEY REFERENCES users(id), total INTEGER NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS phone_devices (
  user_id TEXT PRIMARY KEY REFERENCES users(id), registered_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS push_notices (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL REFERENCES users(id), received_at TEXT NOT NULL,
  body TEXT NOT NULL);
)sql";

// Builds a random (version 4) UUID from 16 random bytes, in lower case with its dashes.
std::string random_uuid() {
  std::string b = random_bytes(16);
  // The high four bits of byte 6 carry the version and the top two bits of byte 8 the variant, so
  // 122 bits stay random: 0xab becomes 0x4b in byte 6, and 0xff becomes 0xbf in byte 8.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[(static_cast<unsigned char>(b[i]) >> 4) & 15];
    out += hex[static_cast<unsigned char>(b[i]) & 15];
  }
  return out;
}

// Loads the install's secrets, making them at first use.
std::pair<std::string, std::string> load_secrets(const std::filesystem::path& file) {
  if (const auto text = read_file(file)) {
    const auto j = parse_json(*text);
    if (j && j->is_object() && j->value("jwt_secret", json()).is_string() && j->value("anon_key", json()).is_string()) {
      // A secret that does not decode or is shorter than 32 bytes counts as damage and falls
      // through to making a new pair.
      if (auto secret = base64url_decode(j->at("jwt_secret").get<std::string>()); secret && secret->size() >= 32) {
        return {*secret, j->at("anon_key").get<std::string>()};
      }
    }
    // Reached only when the file was read but its content was refused; a first start makes its
    // secrets without this message.
    log_ts("Backend: the secrets file is unreadable - making new ones (every sign-in ends)");
  }
  const std::string secret = random_bytes(32);
  const std::string key = "zuvra_local_" + base64url_encode(random_bytes(24));
  // The secret is raw bytes, which need not be valid UTF-8, so JSON holds it as base64url: 32
  // bytes become 43 characters.
  const json j = {{"anon_key", key}, {"jwt_secret", base64url_encode(secret)}};
  // Failing here stops the start: with unsaved secrets, the next start would make another key and
  // refuse the tokens signed with this one.
  if (!write_file_atomic(file, dump_json(j), 0600)) throw std::runtime_error("cannot write " + file.string());
  return {secret, key};
}

}  // namespace

// Declared ahead of its definition and outside the unnamed namespace, so it has external linkage;
// service.h does not declare it, so a change of signature must be matched wherever this
// declaration is repeated.
std::string hash_hex(std::string_view secret);

std::string Request::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

std::optional<std::string> Request::param(const std::string& name) const {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Response json_response(int status, const ordered_json& body) {
  Response r;
  r.status = status;
  r.body = dump_json(body);
  return r;
}

// The form in which refresh tokens are stored and looked up: 64 lower-case hex digits of the
// SHA-256. Changing it would orphan the hashes already in the database.
std::string hash_hex(std::string_view secret) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sha256(secret)) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {

// Returns its argument so that the constructor can create the directory inside the initializer of
// db_, before the database file is opened in it.
const std::filesystem::path& private_dir(const std::filesystem::path& dir) {
  if (!ensure_private_dir(dir)) throw std::runtime_error("cannot create " + dir.string());
  return dir;
}

}  // namespace

Service::Service(const std::filesystem::path& data_dir) : db_(private_dir(data_dir) / "backend.db") {
  db_.exec(kSchema);
  std::string secret;
  std::tie(secret, anon_key_) = load_secrets(data_dir / "backend_secret");
  // The key is built from the decoded bytes, not from the base64url text in the file.
  jwt_key_ = std::make_unique<HmacKey>(secret);
}

// Takes the same mutex as handle(), so it waits for a running request to finish, without a time
// limit.
void Service::checkpoint() {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  db_.checkpoint();
}

// Without a deadline the other overload has no path that returns nullopt, so the dereference
// always finds an answer.
Response Service::handle(const Request& request) { return *handle(request, std::nullopt); }

std::optional<Response> Service::handle(const Request& request,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  using SteadyClock = std::chrono::steady_clock;
  try {
    // Locking is deferred so that the wait can be either unlimited or bounded by the deadline.
    std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
    if (!deadline) {
      lock.lock();
    } else if (!lock.try_lock_until(*deadline)) {
      return std::nullopt;
    }
    // The destructor restores unlimited waits on exceptions too. It is declared after the lock and
    // so runs before the mutex is released; otherwise it could wipe out the limit the next request
    // had just set.
    struct BusyWaits {  // bounded by the deadline for this request only
      Db& db;
      ~BusyWaits() { db.wait_for_locks_until(SteadyClock::time_point::max()); }
    } busy_waits{db_};
    db_.wait_for_locks_until(deadline.value_or(SteadyClock::time_point::max()));
    return route(request);
  } catch (const DbError& e) {
    // The file stayed locked past the deadline: the request's transaction is rolled back by now.
    if (deadline && (e.code & 0xff) == SQLITE_BUSY && SteadyClock::now() >= *deadline) return std::nullopt;
    // The cause goes to the log only; the client gets a fixed text.
    log_ts("Backend: database error on {} {}: {}", request.method, request.path, e.what());
    return json_response(500, {{"code", "XX000"}, {"details", nullptr}, {"hint", nullptr},
                               {"message", "database error"}});
  } catch (const std::exception& e) {
    log_ts("Backend: error on {} {}: {}", request.method, request.path, e.what());
    return json_response(500, {{"message", "internal error"}});
  }
}

Response Service::route(const Request& r) {
  const std::string& p = r.path;
  // The sign-in and companion pages come before the API key check because a browser opening a page
  // by its address sends no apikey header.
  if (p == "/auth/v1/authorize") {
    if (r.method != "GET") return json_response(405, {{"code", 405}, {"msg", "method not allowed"}});
    return authorize_page(r);
  }
  if (p == "/auth/v1/authorize/confirm") {
    if (r.method != "POST") return json_response(405, {{"code", 405}, {"msg", "method not allowed"}});
    return authorize_confirm(r);
  }
  if (p == "/companion" || p == "/companion/") {
    if (r.method != "GET") return json_response(405, {{"message", "method not allowed"}});
    return companion_api(r);
  }
  if (p.starts_with("/companion/api/")) return companion_api(r);

  const bool auth = p.starts_with("/auth/v1/");
  const bool rest = p.starts_with("/rest/v1/");
  const bool function = p.starts_with("/functions/v1/");
  if (!auth && !rest && !function) {
    return json_response(404, {{"message", "no route for " + r.method + " " + p}});
  }
  if (r.header("apikey") != anon_key_) {
    return json_response(401, {{"message", "Invalid API key"}, {"hint", "Double check the provided API key."}});
  }
  if (auth) {
    // The token endpoint needs the API key but no bearer token, since this is where a client
    // obtains one.
    if (p == "/auth/v1/token") {
      if (r.method != "POST") return json_response(405, {{"code", 405}, {"msg", "method not allowed"}});
      return token(r);
    }
    return json_response(404, {{"code", 404}, {"error_code", "not_found"}, {"msg", "no route for " + p}});
  }
  // From here on the user comes from the verified token, and the handlers receive that id as an
  // argument.
  auto who = bearer_user(r);
  if (auto* refused = std::get_if<Response>(&who)) return std::move(*refused);
  const std::string user_id = std::get<TokenUser>(who).id;
  if (function) return push(r, user_id);
  // Must come before table(), because rpc paths also start with /rest/v1/.
  if (p.starts_with("/rest/v1/rpc/")) return rpc(r, user_id);
  return table(r, user_id);
}

std::variant<Service::TokenUser, Response> Service::bearer_user(const Request& r) {
  auto refuse = [](const char* message) {
    return json_response(401, {{"code", "PGRST301"}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
  };
  const std::string auth = r.header("authorization");
  // "Bearer " is 7 characters long, so a header of exactly that size carries an empty token.
  if (!auth.starts_with("Bearer ") || auth.size() == 7) return refuse("No bearer token");
  // The signature is checked first; no claim is read from a token that fails it.
  const auto payload = verify_jwt(std::string_view(auth).substr(7), *jwt_key_);
  if (!payload) return refuse("JWSError JWSInvalidSignature");
  const json exp = payload->value("exp", json());
  // The expiry second itself is already too late: a token issued at 1000 has exp 4600, works at
  // 4599 and is refused at 4600.
  if (!exp.is_number_integer() || exp.get<int64_t>() <= clock().now_unix()) return refuse("JWT expired");
  const json sub = payload->value("sub", json());
  const json sid = payload->value("session_id", json());
  if (!sub.is_string() || !sid.is_string()) return refuse("JWT claims are incomplete");
  // Looking the session up on each call makes a revocation take effect at once instead of at the
  // token's expiry. The user id must match the session's owner, and the email comes from the users
  // table rather than from the claim.
  Stmt st = db_.prepare(
      "SELECT u.email FROM auth_sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.id = ?1 AND s.user_id = ?2 AND s.revoked = 0");
  st.bind(1, sid.get<std::string>()).bind(2, sub.get<std::string>());
  if (!st.step()) return refuse("JWT session revoked");
  return TokenUser{sub.get<std::string>(), st.text(0).value_or("")};
}

ordered_json Service::issue_tokens(const std::string& user_id, const std::string& email,
                                   const std::string& session_id) {
  // Read once, so that iat, exp, expires_at and the stored created_at all agree.
  const int64_t now = clock().now_unix();
  const json claims = {{"aud", "authenticated"}, {"email", email},       {"exp", now + kAccessTokenSecs},
                       {"iat", now},             {"role", "authenticated"}, {"session_id", session_id},
                       {"sub", user_id}};
  const std::string refresh = base64url_encode(random_bytes(32));
  // Only the hash is stored, so the returned answer holds the sole copy of the refresh token
  // itself. used_at stays NULL, which marks the token as not yet used.
  db_.run("INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?1, ?2, ?3)",
          {hash_hex(refresh), session_id, now});
  return {{"access_token", sign_jwt(claims, *jwt_key_)},
          {"token_type", "bearer"},
          {"expires_in", kAccessTokenSecs},
          {"expires_at", now + kAccessTokenSecs},
          {"refresh_token", refresh},
          {"user", {{"id", user_id}, {"aud", "authenticated"}, {"role", "authenticated"}, {"email", email}}}};
}

// Finds the user or creates one on first sight. The email is compared exactly as given, with no
// case folding, and the column is UNIQUE, so a repeated address returns the same id.
std::string Service::user_for_email(const std::string& email) {
  Stmt st = db_.prepare("SELECT id FROM users WHERE email = ?1");
  st.bind(1, email);
  if (st.step()) return *st.text(0);
  const std::string id = random_uuid();
  db_.run("INSERT INTO users (id, email, created_at) VALUES (?1, ?2, ?3)",
          {id, email, to_rfc3339_utc(clock().now_local())});
  return id;
}

std::string default_account_email() {
  // getpwuid() returns static storage that a later call may overwrite, so the name is copied into
  // a string at once. A missing or empty name becomes "me", giving me@localhost.
  const passwd* pw = ::getpwuid(::getuid());
  const std::string name = pw != nullptr && pw->pw_name != nullptr && *pw->pw_name != '\0' ? pw->pw_name : "me";
  return name + "@localhost";
}

}  // namespace zuvra::backend
