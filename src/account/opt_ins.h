// Small account features on the backend's procedures and tables, for the signed-in user only: the marketing opt-in
// (read from `mailing_list`, set through two procedures), the local note that the first-sign-in prompt was
// answered, and the count of classified activity changes reported for product metrics (a bare number).
#pragma once

#include <cstdint>
#include <string>

#include "account/backend.h"
#include "app/app.h"
#include "storage/db_result.h"

namespace zuvra {

class Storage;

// The settings key that holds "1" once the first-sign-in prompt was answered.
inline constexpr const char* kMarketingPromptShownKey = "marketing_prompt_shown";

// Reads /rest/v1/mailing_list?select=marketing_opt_in&limit=1: the first row's boolean "marketing_opt_in", false
// for anything else (an empty array, an object, a missing or non-boolean member).
AuthResult<bool> fetch_marketing_opt_in(const std::string& token);

// POSTs {"p_opt_in": opt_in} to /rest/v1/rpc/{name}. Any JSON answer is success.
AuthStatus call_optin_rpc(const std::string& token, const std::string& name, bool opt_in);

// POSTs {"p_count": count} to /rest/v1/rpc/record_my_classification; a count of 0 succeeds without a request.
AuthStatus record_classification_count(const std::string& token, uint32_t count);

// Command: the user's opt-in from the backend, waited for on the calling thread (up to the request limit). False
// when signed out or when the read fails.
bool get_marketing_opt_in(App& app);

// Command "set_marketing_opt_in" (the settings' switch): sends the choice and waits for the answer (up to the
// request limit), so that a choice the backend did not take is answered as an error. Signed out, nothing is sent.
AuthStatus set_marketing_opt_in(App& app, bool opt_in);
// Command "record_marketing_opt_in" (the first-sign-in prompt): sends the choice on a short thread of its own and
// returns at once. Signed out, nothing is sent.
void record_marketing_opt_in(App& app, bool opt_in);

// Command: stores "1" under marketing_prompt_shown (signed in or not); a failed write is logged and returned.
DbStatus ack_marketing_prompt(App& app);

// True when marketing_prompt_shown holds exactly "1"; a failed read counts as not shown. Call under the storage
// lock (the status snapshot does).
bool marketing_prompt_shown(Storage& storage);

// The detection loop's report: with a token, sends the count on a short thread of its own; without one the count
// is dropped. A failed report is not repeated.
void report_classification_count(App& app, uint32_t count);

}  // namespace zuvra
