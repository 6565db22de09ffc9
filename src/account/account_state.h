// The signed-in user: the shared account state, its stored copy in the secret store, and the account record the
// pages read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/secret_store.h"
#include "app/app.h"

namespace zuvra {

// The shared account state, registered at start-up behind the "account lock".
struct AccountState {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  friend bool operator==(const AccountState&, const AccountState&) = default;
};

inline constexpr const char* kAccountLockName = "account lock";

// The secret store item that holds the session.
inline constexpr const char* kSessionService = "app.zuvra.auth";
inline constexpr const char* kSessionAccount = "session";

// The stored session text: {"access_token","refresh_token","email"} in this order, compact, an absent text
// written as "".
std::string stored_session_text(const AccountState& state);

// Reads a stored session text. Nothing unless it is a JSON object holding each of the three members exactly once
// as a text, and a non-empty refresh token. Empty access token and e-mail read as absent; other members are ignored.
std::optional<AccountState> parse_stored_session(std::string_view text);

// The stored session, or nothing (no item, unreadable, or not a session). Never changes the item.
std::optional<AccountState> load_session(SecretStore& store);

// The start-up read: the stored session (nothing when none is stored or it is not a session), or, when the store
// did not answer, why.
struct StoredSessionRead {
  std::optional<AccountState> session;
  std::optional<std::string> unread;
};
StoredSessionRead read_stored_session(SecretStore& store);

// Provided by start-up when the secret store did not answer: nobody is known to be signed in, and nobody is known
// to have signed out either.
struct SignInUnread {
  std::string why;
};

// Stores the state (whatever its signed-in flag). False when the store refused it.
bool save_session(SecretStore& store, const AccountState& state);

// Deletes the stored session. A failure, or a missing item, is ignored.
void clear_session(SecretStore& store);

// A copy of the current access token, taken under the account lock.
std::optional<std::string> current_access_token(App& app);

// The two AI switches the account record echoes, read from the settings by the caller.
struct AiSwitches {
  bool ai_classification = true;   // unset counts as on
  bool ai_override_builtin = false;
};

// The account as the pages see it.
struct AccountInfo {
  bool signed_in = false;
  std::optional<std::string> email;
  bool ai_classification = true;
  bool ai_override_builtin = false;

  // {"signedIn", "email" (text or null), "aiClassification", "aiOverrideBuiltin"}
  ordered_json to_json() const;
};

// The account record: the signed-in flag and e-mail copied under the account lock, with the switches given.
AccountInfo get_account(App& app, const AiSwitches& switches);

}  // namespace zuvra
