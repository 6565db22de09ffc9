// The companion page's interface: it plays the phone app for one of this machine's accounts. It registers itself as
// the account's phone (so session-push has somewhere to go), shows the live-session row and the notices, and
// writes the row as the phone app does: source "iphone" and the phone's own two columns.
#include "backend/pages.h"
#include "backend/service.h"
#include "base/clock.h"
#include "base/time_text.h"

namespace zuvra::backend {

namespace {

Response error(int status, const std::string& message) { return json_response(status, {{"error", message}}); }

// The page may be opened under any of this machine's names for the server (the same the Host check lets in), so
// its origin is one of them with the server's port; `own` is the 127.0.0.1 one.
bool loopback_origin(const std::string& origin, const std::string& own) {
  const size_t colon = own.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string port = own.substr(colon);
  for (const char* name : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin == name + port) return true;
  }
  return false;
}

}  // namespace

Response Service::companion_api(const Request& r) {
  if (r.path == "/companion" || r.path == "/companion/") {
    Response page;
    page.content_type = "text/html; charset=utf-8";
    page.body = companion_page();
    return page;
  }
  const std::string action = r.path.substr(std::string_view("/companion/api/").size());
  if (action == "users" && r.method == "GET") {
    ordered_json users = ordered_json::array();
    Stmt st = db_.prepare("SELECT id, email FROM users ORDER BY created_at, email");
    while (st.step()) users.push_back({{"id", *st.text(0)}, {"email", *st.text(1)}});
    return json_response(200, {{"users", users}});
  }

  std::string user;
  json body;
  if (r.method == "GET") {
    user = r.param("user").value_or("");
  } else if (r.method == "POST") {
    // A page elsewhere cannot make the browser send this: a JSON body needs a preflight, which gets no CORS answer.
    if (!r.header("content-type").starts_with("application/json")) return error(415, "a JSON body is required");
    const std::string origin = r.header("origin");
    if (!origin.empty() && !loopback_origin(origin, origin_)) return error(403, "foreign origin");
    auto parsed = parse_json(r.body);
    if (!parsed || !parsed->is_object() || !parsed->value("user", json()).is_string()) {
      return error(400, "a JSON object with a text \"user\" is required");
    }
    body = std::move(*parsed);
    user = body["user"].get<std::string>();
  } else {
    return error(405, "method not allowed");
  }
  {
    Stmt st = db_.prepare("SELECT 1 FROM users WHERE id = ?1");
    st.bind(1, user);
    if (!st.step()) return error(404, "no such account");
  }
  const std::string now = to_rfc3339_utc(clock().now_local());

  if (action == "state" && r.method == "GET") {
    Stmt reg = db_.prepare("SELECT 1 FROM phone_devices WHERE user_id = ?1");
    reg.bind(1, user);
    const bool registered = reg.step();
    ordered_json notices = ordered_json::array();
    Stmt st = db_.prepare("SELECT received_at, body FROM push_notices WHERE user_id = ?1 ORDER BY id DESC LIMIT 50");
    st.bind(1, user);
    while (st.step()) {
      notices.push_back({{"received_at", *st.text(0)}, {"notice", ordered_json::parse(*st.text(1))}});
    }
    const auto row = read_row("remote_sessions", user);
    return json_response(200, {{"registered", registered}, {"row", row ? *row : ordered_json(nullptr)},
                               {"notices", notices}});
  }
  if (r.method != "POST") return error(404, "no such companion request");

  json fields;
  if (action == "register") {
    const json on = body.value("registered", json(true));
    if (!on.is_boolean()) return error(400, "\"registered\" must be a boolean");
    if (on.get<bool>()) {
      db_.run("INSERT INTO phone_devices (user_id, registered_at) VALUES (?1, ?2) ON CONFLICT(user_id) DO NOTHING",
              {user, now});
    } else {
      db_.run("DELETE FROM phone_devices WHERE user_id = ?1", {user});
    }
    return json_response(200, {{"registered", on}});
  } else if (action == "start") {
    fields = {{"active", true}, {"started_at", now}, {"phone_drifting_since", nullptr},
              {"phone_still_working_at", nullptr}};
  } else if (action == "end") {
    fields = {{"active", false}, {"phone_drifting_since", nullptr}};
  } else if (action == "drifting") {
    const json on = body.value("drifting", json(true));
    if (!on.is_boolean()) return error(400, "\"drifting\" must be a boolean");
    fields = {{"phone_drifting_since", on.get<bool>() ? json(now) : json(nullptr)}};
  } else if (action == "still-working") {
    fields = {{"phone_still_working_at", now}, {"phone_drifting_since", nullptr}};
  } else {
    return error(404, "no such companion request");
  }
  fields["source"] = "iphone";
  Transaction tx(db_);
  upsert_row("remote_sessions", user, fields, Conflict::Merge);
  tx.commit();
  return json_response(200, {{"row", *read_row("remote_sessions", user)}});
}

}  // namespace zuvra::backend
