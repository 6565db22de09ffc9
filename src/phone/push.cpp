/*
 * Builds small JSON notices and posts them to the backend under the signed-in user's token. The
 * notify functions go through send, which asks for the backend's address and key at each notice
 * and hands them to post_push. That one leaves the token to call_as_user, waits for the answer and
 * logs the outcome. Nothing is returned, so a caller cannot tell a delivered notice from a lost
 * one.
 */
#include "phone/push.h"

#include "account/backend.h"
#include "base/log.h"
#include "base/time_text.h"
#include "phone/requests.h"
#include "session/tracker.h"

namespace zuvra {

std::string effective_start_text(App& app) {
  const auto start = app.state<Tracker>().with([](const Tracker& t) { return t.effective_start(); });
  return to_rfc3339_utc(start.value_or(clock().now_local()));
}

void post_push(App& app, const std::string& base, const std::string& key, const json& notice,
               const AccountState* as) {
  // Written once, outside the builder: after a 401 call_as_user runs the builder a second time
  // with a new token, and the same body goes out again.
  const std::string body = dump_json(notice);
  const auto answer = call_as_user(app, [&](const std::string& token, const std::string&) {
    HttpRequest r = backend_request({base, key}, "POST", "/functions/v1/session-push", token);
    r.headers.emplace_back("Content-Type: application/json");
    r.body = body;
    r.total_timeout = std::chrono::seconds(kPhoneRequestSecs);
    return r;
  }, nullptr, as);
  if (!answer) {
    log_ts("phone push skipped (no live token)");
  } else if (answer->status >= 200 && answer->status <= 299) {
    log_ts("phone push sent: {}", first_chars(answer->body, 120));
  } else if (answer->status == 404) {
    log_ts("phone push skipped (no registered device)");
  } else {
    // A request that got no answer ends here too, with status 0 and an empty body.
    log_ts("phone push failed ({}): {}", answer->status, first_chars(answer->body, 160));
  }
}

json session_notice(App& app, bool start, const std::string& mode, int64_t budget_minutes) {
  return {{"budgetMinutes", budget_minutes},
          {"mode", mode},
          {"startedAt", effective_start_text(app)},
          {"type", start ? "session-start" : "session-end"}};
}

namespace {

void send(App& app, const json& notice) {
  const BackendConfig backend = base_url();
  post_push(app, backend.url, backend.key, notice);
}

}  // namespace

void notify_phone_paused(App& app, int64_t minutes) {
  send(app, {{"minutes", minutes}, {"reason", "paused"}, {"type", "session-end"}});
}

void notify_phone_end_prompt(App& app) { send(app, {{"type", "end-prompt"}}); }

void notify_phone_escalation(App& app, int64_t level, int64_t previous, const std::string& mode) {
  // Going from 1 to 2 or from 2 back to 1 sends a notice; going from 0 to 1 sends none.
  if (level <= 1 && previous <= 1) return;
  send(app, {{"escalation", level}, {"mode", mode}, {"type", "escalation"}});
}

void notify_phone_mode_change(App& app, const std::string& mode, int64_t budget_minutes) {
  send(app, {{"budgetMinutes", budget_minutes},
             {"mode", mode},
             {"startedAt", effective_start_text(app)},
             {"type", "mode-change"}});
}

}  // namespace zuvra
