// What every phone-sync request shares: the request operation, the signed-in user's id and token (renewed once
// when the backend refuses it), whether the session is live, and the escalation level the phone is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "app/app.h"
#include "base/http.h"

namespace zuvra {

// Every phone-sync request gives up after this many seconds unless it says otherwise.
inline constexpr int kPhoneRequestSecs = 8;

// The outcome of one request: an answer (status 0 when none arrived: unreachable, timed out, dropped), or, when the
// request could not be made at all, the reason.
struct PhoneCall {
  bool made = true;
  uint16_t status = 0;
  std::string body;
  std::string error;  // when not made
};

// Sends the request and waits for it (over `kept`'s connection when given). A transport failure is an answer with
// status 0 and an empty body.
PhoneCall call(const HttpRequest& request, HttpConnection* kept = nullptr);

// The user id ("sub") of an access token, read without checking its signature: the text after the first "." up to
// the next one, URL-safe Base64 without padding, a JSON object whose "sub" is a text. Since the token is not
// verified here, only a UUID is taken as a user id; anything else gives none.
std::optional<std::string> user_id_from_jwt(std::string_view token);

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view text);

// Percent-encodes everything but the unreserved characters (letters, digits, "-", ".", "_", "~").
std::string url_encode(std::string_view text);

// The first `n` characters (code points) of the text, invalid UTF-8 replaced.
std::string first_chars(std::string_view text, size_t n);

// Builds a request for an access token and the user id read from it.
using RequestForUser = std::function<HttpRequest(const std::string& access_token, const std::string& user_id)>;

// Sends a request as the signed-in user. Without a signed-in user, an access token or a user id in it, nothing is
// sent. A 401 renews the tokens once and sends the request once more with the new token and id; the second
// answer counts, whatever it is. Nothing comes back when there is no answer to act on: nobody signed in, no user
// id, a request that could not be made ("remote session: {}"), or a renewal that failed (its own log line).
// Both requests go over `kept`'s connection when given. With `as` the request is made for that sign-in (the one
// the request was asked for under) instead of the account as it is now.
std::optional<PhoneCall> call_as_user(App& app, const RequestForUser& build, HttpConnection* kept = nullptr,
                                      const AccountState* as = nullptr);

// A session exists (active or on an automatic break) and is neither paused nor in an enforced break.
bool session_is_live(App& app);

// The escalation level (0, 1 or 2) of the session's distraction time against the response mode's thresholds.
int64_t escalation_level(App& app);

// The same from the copied values (distraction seconds x, the settings and tracker values that set the thresholds).
int64_t escalation_level_of(int64_t distraction_secs, std::string_view response_mode, bool focus_mode,
                            uint8_t gaming_level, bool working_verdict);

}  // namespace zuvra
