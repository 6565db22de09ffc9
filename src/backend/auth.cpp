// Sign-in: the local confirmation page, the authorisation code with its proof key, and token renewal.
#include <cctype>

#include "backend/pages.h"
#include "backend/service.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/log.h"

namespace zuvra::backend {

std::string hash_hex(std::string_view secret);
std::string default_account_email();

namespace {

constexpr int64_t kFlowSecs = 600;
constexpr int64_t kCodeSecs = 300;
// Past this age a spent refresh token's row is deleted, so presenting it then gives "not found"
// instead of revoking the sign-in. Tokens not yet used have a NULL used_at, which the DELETE's
// comparison does not match.
constexpr int64_t kSpentTokenKeepSecs = 30 * 86400;

Response refusal(int status, const char* error_code, const std::string& msg) {
  return json_response(status, {{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

// Only an http address on this machine's loopback with an explicit port: the code never leaves the machine.
bool loopback_redirect(std::string_view url) {
  // Each prefix ends with the colon before the port, so a longer host name that merely begins with
  // localhost does not match.
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (!url.starts_with(host)) continue;
    size_t i = host.size();
    uint32_t port = 0;
    const size_t digits_from = i;
    // Stopping once the port exceeds 65535 keeps a long run of digits from overflowing: 655360
    // stops at 65536 with one digit left, and the range check below refuses it.
    while (i < url.size() && std::isdigit(static_cast<unsigned char>(url[i])) && port <= 65535) {
      port = port * 10 + static_cast<uint32_t>(url[i] - '0');
      ++i;
    }
    if (i == digits_from || port == 0 || port > 65535) return false;
    // Only a path, a query or the end may follow the port. With an @ here, what looked like host
    // and port would be user info and the real host would come after it.
    if (i < url.size() && url[i] != '/' && url[i] != '?') return false;
    // The address later goes into a Location header with a query appended: control characters
    // could break the header, and a # would put the appended code into the fragment.
    for (char c : url) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == '#' || c == '\\' || c == 0x7f) return false;
    }
    return true;
  }
  return false;
}

bool base64url_text(std::string_view text, size_t min, size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// RFC 7636: 43 to 128 characters of [A-Za-z0-9-._~].
bool valid_verifier(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // An escape is decoded only when both hex digits are there; otherwise the % stays. So
      // a%20b+c gives "a b c", and 100% stays 100%.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // Pieces are cut before decoding, so an escaped & (%26) stays inside its value. The <= lets
  // start reach the end once, as after a trailing &, where the piece is empty and skipped.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    const std::string_view piece = body.substr(start, amp - start);
    const size_t eq = piece.find('=');
    if (!piece.empty()) {
      // emplace keeps the first of a repeated name. A piece with no = becomes a name with an empty
      // value.
      out.emplace(url_decode(piece.substr(0, eq)), eq == std::string_view::npos ? "" : url_decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

bool plausible_email(std::string_view e) {
  if (e.empty() || e.size() > 254 || e.find('@') == std::string_view::npos) return false;
  for (char c : e) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"') return false;
  }
  return true;
}

Response redirect(std::string location) {
  Response r;
  r.status = 302;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(location));
  // The address can carry a fresh authorisation code, so the answer must not be kept in a cache.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace

// Checks the request and stores it as a flow, then shows the confirmation page; no code is issued
// yet. The flow id in the page ties the answer handled by authorize_confirm to the challenge and
// redirect address checked here.
Response Service::authorize_page(const Request& r) {
  const std::string provider = r.param("provider").value_or("");
  if (provider != "google" && provider != "apple") {
    return refusal(400, "validation_failed", "Unsupported provider: provider is not enabled");
  }
  const std::string redirect_to = r.param("redirect_to").value_or("");
  if (!loopback_redirect(redirect_to)) {
    return refusal(400, "validation_failed", "redirect_to must be an http address on the loopback interface");
  }
  const std::string challenge = r.param("code_challenge").value_or("");
  // An S256 challenge is the base64url text of a 32-byte SHA-256 digest, which without padding is
  // 43 characters.
  if (r.param("code_challenge_method").value_or("") != "S256" || !base64url_text(challenge, 43, 43)) {
    return refusal(400, "validation_failed", "a code_challenge with code_challenge_method=S256 is required");
  }
  const int64_t now = clock().now_unix();
  db_.run("DELETE FROM sign_in_flows WHERE expires_at <= ?1", {now});
  const std::string flow = base64url_encode(random_bytes(32));
  db_.run("INSERT INTO sign_in_flows (id_hash, challenge, redirect_to, expires_at) VALUES (?1, ?2, ?3, ?4)",
          {hash_hex(flow), challenge, redirect_to, now + kFlowSecs});
  Response page;
  page.content_type = "text/html; charset=utf-8";
  page.body = confirm_page(flow, default_account_email());
  return page;
}

// Turns an answered confirmation page into a one-time code, or into an access_denied redirect on
// cancel. Everything runs in one transaction, and a return before commit() rolls it back.
Response Service::authorize_confirm(const Request& r) {
  const auto form = parse_form(r.body);
  const auto field = [&](const char* name) {
    const auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  const int64_t now = clock().now_unix();
  Transaction tx(db_);
  Stmt st = db_.prepare("SELECT challenge, redirect_to FROM sign_in_flows WHERE id_hash = ?1 AND expires_at > ?2");
  st.bind(1, hash_hex(field("flow"))).bind(2, now);
  if (!st.step()) return refusal(400, "flow_state_not_found", "This sign-in has expired. Start it again from Zuvra.");
  const std::string challenge = *st.text(0);
  const std::string redirect_to = *st.text(1);
  const std::string email = field("email");
  const bool cancel = field("action") == "cancel";
  // Checked before the flow is deleted, so a mistyped address leaves the flow open and the form
  // can be sent again.
  if (!cancel && !plausible_email(email)) return refusal(400, "validation_failed", "Enter an e-mail address.");
  // From here the flow is spent, by a cancel as well as a sign-in, so one page cannot yield two
  // codes.
  db_.run("DELETE FROM sign_in_flows WHERE id_hash = ?1", {hash_hex(field("flow"))});
  // Keeps a query the redirect address already has: /cb becomes /cb?code=..., and /cb?x=1 becomes
  // /cb?x=1&code=....
  const char sep = redirect_to.find('?') == std::string::npos ? '?' : '&';
  if (cancel) {
    tx.commit();
    return redirect(redirect_to + sep + "error=access_denied&error_description=The+user+cancelled+the+sign-in");
  }
  const std::string user = user_for_email(email);
  const std::string code = base64url_encode(random_bytes(32));
  db_.run("DELETE FROM auth_codes WHERE expires_at <= ?1", {now});
  db_.run("INSERT INTO auth_codes (code_hash, challenge, user_id, expires_at) VALUES (?1, ?2, ?3, ?4)",
          {hash_hex(code), challenge, user, now + kCodeSecs});
  tx.commit();
  return redirect(redirect_to + sep + "code=" + code);
}

// Two grants end in issue_tokens: "pkce" redeems a code from authorize_confirm and opens a new
// session, "refresh_token" continues an existing one. Refusals that must leave a mark in the
// database commit before they return; the others roll back.
Response Service::token(const Request& r) {
  const std::string grant = r.param("grant_type").value_or("");
  const auto body = parse_json(r.body);
  if (!body || !body->is_object()) return refusal(400, "bad_json", "Could not parse request body as JSON");
  const int64_t now = clock().now_unix();
  Transaction tx(db_);
  if (grant == "pkce") {
    const json code = body->value("auth_code", json());
    const json verifier = body->value("code_verifier", json());
    if (!code.is_string() || !verifier.is_string() || code.get_ref<const std::string&>().empty() ||
        !valid_verifier(verifier.get<std::string>())) {
      return refusal(400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
    }
    const std::string code_hash = hash_hex(code.get<std::string>());
    Stmt st = db_.prepare(
        "SELECT c.challenge, c.user_id, u.email, c.expires_at FROM auth_codes c JOIN users u ON u.id = c.user_id "
        "WHERE c.code_hash = ?1");
    st.bind(1, code_hash);
    // An unknown code and an expired one get the same answer. A code made at 1000 expires at 1300
    // and is refused from that second on.
    if (!st.step() || st.integer(3).value_or(0) <= now) {
      return refusal(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    }
    const std::string challenge = *st.text(0), user = *st.text(1), email = *st.text(2);
    // One try per code: a wrong verifier spends it as well.
    db_.run("DELETE FROM auth_codes WHERE code_hash = ?1", {code_hash});
    // Repeats the S256 step on the verifier and compares it with the saved challenge. The commit
    // must come before the refusal, or the rollback would bring the deleted code back for another
    // try.
    if (base64url_encode(sha256(verifier.get<std::string>())) != challenge) {
      tx.commit();
      return refusal(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    }
    const std::string session = base64url_encode(random_bytes(16));
    db_.run("INSERT INTO auth_sessions (id, user_id, created_at) VALUES (?1, ?2, ?3)", {session, user, now});
    ordered_json answer = issue_tokens(user, email, session);
    tx.commit();
    return json_response(200, answer);
  }
  if (grant == "refresh_token") {
    const json token = body->value("refresh_token", json());
    if (!token.is_string() || token.get_ref<const std::string&>().empty()) {
      return refusal(400, "validation_failed", "refresh_token is required");
    }
    const std::string token_hash = hash_hex(token.get<std::string>());
    Stmt st = db_.prepare(
        "SELECT t.session_id, t.used_at, s.revoked, s.user_id, u.email FROM refresh_tokens t "
        "JOIN auth_sessions s ON s.id = t.session_id JOIN users u ON u.id = s.user_id WHERE t.token_hash = ?1");
    st.bind(1, token_hash);
    if (!st.step()) return refusal(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    const std::string session = *st.text(0), user = *st.text(3), email = *st.text(4);
    const std::optional<int64_t> used_at = st.integer(1);
    if (st.integer(2).value_or(0) != 0) {
      return refusal(400, "session_not_found", "Invalid Refresh Token: Session Revoked");
    }
    // Within the grace period a spent token still earns new tokens, so a client that repeats its
    // request is not signed out.
    if (used_at && now - *used_at > kRefreshReuseGraceSecs) {
      // A spent token presented again: someone else may hold a copy. End the whole sign-in.
      db_.run("UPDATE auth_sessions SET revoked = 1 WHERE id = ?1", {session});
      tx.commit();
      log_ts("Backend: a used refresh token came back - that sign-in is revoked");
      return refusal(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    // Only the first use sets the time, so repeated uses within the grace period do not extend it.
    if (!used_at) db_.run("UPDATE refresh_tokens SET used_at = ?1 WHERE token_hash = ?2", {now, token_hash});
    // Spent tokens are kept a month to catch a reuse, then forgotten.
    db_.run("DELETE FROM refresh_tokens WHERE used_at < ?1", {now - kSpentTokenKeepSecs});
    ordered_json answer = issue_tokens(user, email, session);
    tx.commit();
    return json_response(200, answer);
  }
  return refusal(400, "validation_failed", "unsupported_grant_type");
}

}  // namespace zuvra::backend
