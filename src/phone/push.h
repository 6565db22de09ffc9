// Short notices to the user's phone through the backend's push function: a session started or ended, paused, the
// end prompt, the escalation reaching or leaving its top, a mode change. Each waits for its request on the calling
// thread; none is queued or retried.
#pragma once

#include <cstdint>
#include <string>

#include "account/account_state.h"
#include "app/app.h"
#include "base/json.h"

namespace zuvra {

// Sends one notice (a JSON object, written compactly with its keys sorted) and logs the outcome; for the sign-in
// `as` when given, else for the account as it is now.
void post_push(App& app, const std::string& base, const std::string& key, const json& notice,
               const AccountState* as = nullptr);

// {"budgetMinutes","mode","startedAt","type"} with type "session-start" or "session-end"; startedAt is the
// session's effective start now, or the current time without a session, as UTC text.
json session_notice(App& app, bool start, const std::string& mode, int64_t budget_minutes);

void notify_phone_paused(App& app, int64_t minutes);
void notify_phone_end_prompt(App& app);
// Sends only when the new or the previous level is above 1.
void notify_phone_escalation(App& app, int64_t level, int64_t previous, const std::string& mode);
void notify_phone_mode_change(App& app, const std::string& mode, int64_t budget_minutes);

// The session's effective start now (the current time without one), as UTC text with "+00:00".
std::string effective_start_text(App& app);

}  // namespace zuvra
