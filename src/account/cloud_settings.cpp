/*
 * Carries the response mode, focus mode and sharing choice between this device and the user's row
 * in the backend. The sync functions copy the token and values, then leave the push to a task;
 * without a token they do nothing. The pull runs in the caller's thread and writes what it fetched
 * through the settings savers. Both directions use the request functions of the account backend.
 */
#include "account/cloud_settings.h"

#include <utility>

#include "account/account_state.h"
#include "account/tasks.h"
#include "base/clock.h"
#include "base/time_text.h"
#include "session/settings.h"

namespace zuvra {

namespace {

// on_conflict works together with the Prefer header in upsert: a row with the same user_id is
// merged into instead of being refused as a duplicate.
constexpr const char* kUpsertPath = "/rest/v1/user_settings?on_conflict=user_id";
constexpr const char* kReadPath = "/rest/v1/user_settings?select=response_mode,focus_mode&limit=1";

// Takes the body by value because it adds the two stamps that both pushes share.
AuthStatus upsert(const std::string& token, json body) {
  body["updated_at"] = to_rfc3339(clock().now_local());
  body["updated_by"] = "desktop";
  const auto answer = curl(
      backend_request(base_url(), "POST", kUpsertPath, token, body, {"Prefer: resolution=merge-duplicates"}));
  if (!answer.ok()) return answer.error();
  return std::monostate{};
}

bool valid_response_mode(const std::string& mode) {
  return mode == "strict" || mode == "balanced" || mode == "lenient";
}

}  // namespace

// Sends only its own columns and the stamps, so the merge leaves share_classifications as it was.
AuthStatus push_user_settings(const std::string& token, const std::string& response_mode, bool focus_mode) {
  return upsert(token, json{{"focus_mode", focus_mode}, {"response_mode", response_mode}});
}

AuthStatus push_share_classifications(const std::string& token, bool enabled) {
  return upsert(token, json{{"share_classifications", enabled}});
}

// Has three outcomes: an error, success with nothing when the user has no row, and success with
// settings.
AuthResult<std::optional<CloudSettings>> fetch_user_settings(const std::string& token) {
  const auto answer = curl(backend_request(base_url(), "GET", kReadPath, token));
  if (!answer.ok()) return answer.error();
  const json& v = answer.value();
  // Rows arrive as an array, even a single one; an object here is an error report, whose "message"
  // is passed on when it is a text.
  if (!v.is_array()) {
    const auto message = v.is_object() ? v.find("message") : v.end();
    if (v.is_object() && message != v.end() && message->is_string()) return AuthError::auth(message->get<std::string>());
    return AuthError::auth("settings fetch failed");
  }
  if (v.empty()) return std::optional<CloudSettings>{};
  const json& row = v.front();
  // These stand in for a member that is missing or of the wrong type: {"focus_mode": true} gives
  // "balanced" and true.
  CloudSettings s{"balanced", false};
  if (row.is_object()) {
    if (const auto m = row.find("response_mode"); m != row.end() && m->is_string()) s.response_mode = m->get<std::string>();
    if (const auto f = row.find("focus_mode"); f != row.end() && f->is_boolean()) s.focus_mode = f->get<bool>();
  }
  return std::optional<CloudSettings>{std::move(s)};
}

// A failed fetch or a missing row leaves the local settings untouched. An unknown mode such as
// "harsh" is skipped, while the focus mode from the same row is still saved.
void pull_settings_from_cloud(App& app, const std::string& token) {
  const auto fetched = fetch_user_settings(token);
  if (!fetched.ok() || !fetched.value()) return;
  const CloudSettings& s = *fetched.value();
  if (valid_response_mode(s.response_mode)) save_response_mode(app, s.response_mode);
  save_focus_mode(app, s.focus_mode);
}

void sync_settings_to_cloud(App& app) {
  auto token = current_access_token(app);
  if (!token) return;
  auto [mode, focus] = app.state<AppSettings>().with(
      [](const AppSettings& s) { return std::make_pair(s.response_mode, s.focus_mode); });
  // The task owns its copies and takes no lock, so it sends the values as they were at this call.
  // A request may last up to kBackendRequestLimit, which the caller should not wait out.
  start_task(app, [token = std::move(*token), mode = std::move(mode), focus = focus] {
    (void)push_user_settings(token, mode, focus);
  });
}

// The caller passes the new value in; it is not read from the settings here.
void sync_share_classifications(App& app, bool enabled) {
  auto token = current_access_token(app);
  if (!token) return;
  start_task(app, [token = std::move(*token), enabled] { (void)push_share_classifications(token, enabled); });
}

}  // namespace zuvra
