// Sign-in through the system browser: the authorisation-code flow with a proof key (S256), a one-shot loopback
// listener for the redirect, and the code exchange. The outcome reaches the pages as "auth-changed" or "auth-error".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "account/account_state.h"
#include "account/backend.h"
#include "account/loopback.h"
#include "app/app.h"

namespace zuvra {

inline constexpr const char* kSignInTimedOut = "Sign-in timed out. Please try again.";
inline constexpr const char* kSignInUnreachable = "Couldn't reach the sign-in server.";
inline constexpr const char* kSignInFailed = "Sign-in failed. Try again.";

// The shell's "show the popup at its last or default anchor", provided as a service; a completed sign-in posts it
// to the main thread. Without it nothing is shown.
struct ShowPopupAtAnchor {
  std::function<void(App&)> show;
};

struct Pkce {
  std::string verifier;   // 43 URL-safe Base64 characters from 32 random bytes
  std::string challenge;  // URL-safe Base64 of SHA-256 over the verifier text, 43 characters
};
Pkce gen_pkce();

// The browser address: {base}/auth/v1/authorize?provider=..&redirect_to=http%3A%2F%2F127.0.0.1%3A{port}%2Fauth
// %2Fcallback&code_challenge=..&code_challenge_method=S256.
std::string authorize_url(std::string_view provider, std::string_view challenge, uint16_t port = kLoopbackPort);

// Trades the code and verifier for a token set.
AuthResult<Session> exchange_code(const std::string& code, const std::string& verifier);

// Exchanges the code: the new sign-in, or nothing after emitting "auth-error" and logging why.
std::optional<AccountState> exchange_for_sign_in(App& app, const std::string& code, const std::string& verifier);

// Stores the sign-in in the secret store, then makes it the account state, emits "auth-changed", shows the popup
// and returns true. When the store refuses it (a keyring the user did not create or unlock), nothing changes: the
// popup hears "auth-error" with "Sign-in failed. Try again." and false comes back.
bool store_sign_in(App& app, const AccountState& state);

// exchange_for_sign_in, then store_sign_in. The listener answers the browser between the two, since storing may
// wait on the user (a keyring to create).
bool complete_sign_in(App& app, const std::string& code, const std::string& verifier);

struct SignInOptions {
  uint16_t port = kLoopbackPort;
  LoopbackTimes times;
};

struct SignInAttempt {
  std::optional<std::string> error;  // why the attempt did not start; the browser was not opened
  std::thread listener;              // the listener thread when it started (joinable)
};

// Starts one attempt: checks the provider ("google" or "apple") and the backend address, binds the loopback port,
// starts the listener thread, then opens the browser. Returns at once. The listener waits for a callback with a code
// and exchanges it; that ends the attempt, signed in or with one "auth-error" (refused, or the server unreachable).
// When this program's own listener still holds the (non-zero) port, the new attempt takes it over (new verifier,
// new time limit) and no thread is started; a port held by anything else stops the attempt with an error.
SignInAttempt begin_sign_in(App& app, std::string_view provider, const SignInOptions& options = {});

// The command: begin_sign_in with the product's port and times; the listener thread runs on by itself. Nothing on
// success, else the text the sign-in panel shows.
std::optional<std::string> start_oauth(App& app, std::string_view provider);

}  // namespace zuvra
