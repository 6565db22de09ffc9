// Keeping the signed-in user signed in: renewing the token set with the refresh token, deciding when the backend's
// answer ends the session, and signing out.
//
// One renewal runs at a time in the process. A renewal belongs to the sign-in it started from: its new tokens are
// committed only while the same refresh token is still the signed-in one, and a refusal signs out only that sign-in.
// So two renewals started with one refresh token send one request, a renewal that lands after a sign-out or a newer
// sign-in is dropped, and a refusal of an old token never signs out a newer session.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "account/account_state.h"
#include "account/backend.h"
#include "app/app.h"

namespace zuvra {

// Whether a token service's answer refuses the refresh token itself (invalid, expired, revoked, already used):
// status 400 with "error" "invalid_grant", an "error_code" about the refresh token or its session, or a message
// about the refresh token.
bool refresh_token_refused(uint16_t status, const json& answer);

// The token request: POST {base}/auth/v1/token?grant_type=refresh_token with {"refresh_token": token}, no
// authorisation. Changes no state. Auth only when the service refuses the refresh token; every other answer
// without tokens is Network, like a transport failure, so the session is kept and renewed later.
AuthResult<Session> refresh(const std::string& token);

enum class Renewal {
  NotSignedIn,     // nobody signed in, or no refresh token: no request
  Renewed,         // this call renewed the tokens and stored them
  AlreadyRenewed,  // the account holds newer tokens (another renewal, a new sign-in) than it started from: no request
  Discarded,       // renewed, but the account changed (sign-out, another sign-in) before the commit
  Refused,         // the backend refused the refresh token
  Unreachable,     // the backend could not be reached or answered unusably; nothing changed
};

struct RenewalResult {
  Renewal outcome = Renewal::NotSignedIn;
  std::optional<AuthError> error;  // Refused and Unreachable: why
  AccountState state;              // Renewed and AlreadyRenewed: the account as it now is
};

// Renews the tokens of the sign-in `started_from` (a copy of the account state taken by the caller before it
// decided to renew). Waits while another renewal runs; then, when the account no longer holds started_from's
// refresh token, makes no request: AlreadyRenewed while someone is signed in with newer tokens, else NotSignedIn.
// Otherwise it sends the request holding no shared lock and commits the new tokens with commit_refreshed_session
// (e-mail replaced only when the answer carries one). On a refusal with `sign_out_when_refused` that sign-in ends,
// if it is still the current one: a running session ends with "sign-out", the stored session is deleted, the state
// reset, "auth-changed" {signedIn:false} emitted and "Refresh failed - signed out (login next launch)" logged.
RenewalResult renew_tokens(App& app, const AccountState& started_from, bool sign_out_when_refused);

// Installs the renewed state when the account is still signed in with `started_from`'s refresh token: stores it
// (under the account lock) and replaces the whole state; true. Otherwise logs that the refresh landed late and
// changes nothing; false.
bool commit_refreshed_session(App& app, const AccountState& started_from, const AccountState& renewed);

// The launch and periodic refresh: renews the current sign-in's tokens (signing out when the backend refuses them)
// and then pulls the user's cloud settings with the new access token. Makes no request when nobody is signed in.
// Blocks for the request; run it on a thread of its own (start_token_refresh does). A poisoned lock ends only
// this call.
void refresh_session_on_launch(App& app);

// The same, from a copy of the account state taken earlier.
void refresh_session(App& app, const AccountState& started_from);

// Starts refresh_session_on_launch on a short thread of its own and returns at once.
void start_token_refresh(App& app);

// The command: ends a running session (active, paused or on an automatic break) with "sign-out" through the
// session engine (its end reaches the phone with the old token: a publish keeps the tokens it was asked for under),
// then deletes the stored session and resets the account state under the account lock, and logs "Signed out -
// session cleared". Waits for no request. Emits nothing.
void sign_out(App& app);

// How many renewals are waiting for the one that runs (diagnostics and tests).
size_t token_renewals_waiting();

}  // namespace zuvra
