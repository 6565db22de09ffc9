/*
 * Carries the marketing choice and classification counts to the backend, and keeps the prompt's
 * answered mark in local storage. The backend paths first take the current access token and do
 * nothing without one. Calls whose result matters run on the caller's thread; the others move the
 * token into a task and drop the result. Both procedures' wrappers meet in call_rpc, which decides
 * what counts as success.
 */
#include "account/opt_ins.h"

#include <fmt/format.h>

#include <utility>

#include "account/account_state.h"
#include "account/tasks.h"
#include "base/log.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// A procedure's call: done when it is answered with a 2xx status (the procedures answer 204 without a body); a
// refusal (4xx) is an Auth error with its status, anything else sorted as `curl` sorts it.
AuthStatus call_rpc(const std::string& token, const std::string& name, const json& body) {
  const HttpResult r = http_request(backend_request(base_url(), "POST", "/rest/v1/rpc/" + name, token, body));
  // Tested before sorting, so a 204 with no body succeeds without needing JSON.
  if (r.answered() && r.status >= 200 && r.status < 300) return std::monostate{};
  const auto sorted = sort_backend_answer(r);
  if (!sorted.ok()) return sorted.error();
  // Reached when the answer sorts as ok but its status is outside 2xx: a 400 with a JSON body
  // becomes "http 400".
  return AuthError::auth(fmt::format("http {}", r.status));
}

// The task keeps the bare procedure pointer, so pass a string literal or something else that
// outlives the task.
void send_opt_in(App& app, const char* procedure, bool opt_in) {
  auto token = current_access_token(app);
  if (!token) return;
  start_task(app, [token = std::move(*token), procedure, opt_in] { (void)call_optin_rpc(token, procedure, opt_in); });
}

}  // namespace

AuthResult<bool> fetch_marketing_opt_in(const std::string& token) {
  const auto answer =
      curl(backend_request(base_url(), "GET", "/rest/v1/mailing_list?select=marketing_opt_in&limit=1", token));
  if (!answer.ok()) return answer.error();
  const json& v = answer.value();
  // The empty check must precede front(), which is undefined on an empty array. A user without a
  // row therefore reads as opted out, not as an error.
  if (!v.is_array() || v.empty() || !v.front().is_object()) return false;
  const auto member = v.front().find("marketing_opt_in");
  return member != v.front().end() && member->is_boolean() && member->get<bool>();
}

AuthStatus call_optin_rpc(const std::string& token, const std::string& name, bool opt_in) {
  return call_rpc(token, name, json{{"p_opt_in", opt_in}});
}

AuthStatus record_classification_count(const std::string& token, uint32_t count) {
  if (count == 0) return std::monostate{};
  return call_rpc(token, "record_my_classification", json{{"p_count", count}});
}

bool get_marketing_opt_in(App& app) {
  const auto token = current_access_token(app);
  if (!token) return false;
  const auto answer = fetch_marketing_opt_in(*token);
  return answer.ok() && answer.value();
}

AuthStatus set_marketing_opt_in(App& app, bool opt_in) {
  const auto token = current_access_token(app);
  // Signed out counts as success, so callers cannot tell it from a saved choice.
  if (!token) return std::monostate{};
  AuthStatus sent = call_optin_rpc(*token, "set_marketing_opt_in", opt_in);
  if (!sent.ok()) log_ts("Marketing opt-in not saved: {}", sent.error().text());
  return sent;
}

void record_marketing_opt_in(App& app, bool opt_in) { send_opt_in(app, "record_marketing_opt_in", opt_in); }

DbStatus ack_marketing_prompt(App& app) {
  DbStatus stored = app.state<Storage>().with([](Storage& db) { return db.set_setting(kMarketingPromptShownKey, "1"); });
  if (!stored) log_ts("Setting {} not saved: {}", kMarketingPromptShownKey, stored.error().message);
  return stored;
}

bool marketing_prompt_shown(Storage& storage) {
  const auto value = storage.get_setting(kMarketingPromptShownKey);
  return value.ok() && value.value() == "1";
}

void report_classification_count(App& app, uint32_t count) {
  auto token = current_access_token(app);
  if (!token) return;
  // The token is fetched before the task starts, so a later sign-out does not stop this report. A
  // count of 0 still starts a task, which ends without a request.
  start_task(app, [token = std::move(*token), count] { (void)record_classification_count(token, count); });
}

}  // namespace zuvra
