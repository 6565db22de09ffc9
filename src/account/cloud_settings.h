// The signed-in user's settings row on the backend (`user_settings`): the response mode and focus mode follow the
// account between machines, and the sharing choice is stored with it. Pushes are fire-and-forget on short threads;
// the pull after each token renewal replaces the local modes with the account's.
#pragma once

#include <optional>
#include <string>

#include "account/backend.h"
#include "app/app.h"

namespace zuvra {

// The modes as the account holds them.
struct CloudSettings {
  std::string response_mode;
  bool focus_mode = false;
  friend bool operator==(const CloudSettings&, const CloudSettings&) = default;
};

// Upserts {"focus_mode","response_mode","updated_at","updated_by":"desktop"} (updated_at: the local time as
// RFC 3339 with its offset) to /rest/v1/user_settings?on_conflict=user_id, merging duplicates. Any JSON answer is
// success.
AuthStatus push_user_settings(const std::string& token, const std::string& response_mode, bool focus_mode);

// The same with {"share_classifications","updated_at","updated_by"}.
AuthStatus push_share_classifications(const std::string& token, bool enabled);

// Reads /rest/v1/user_settings?select=response_mode,focus_mode&limit=1. An empty array is success with nothing;
// the first element gives the response mode when it is a text (else "balanced") and focus mode when it is a
// boolean (else false). An answer that is not an array is Auth with its "message" text, else "settings fetch
// failed".
AuthResult<std::optional<CloudSettings>> fetch_user_settings(const std::string& token);

// Applies the account's modes: the response mode only when it is exactly "strict", "balanced" or "lenient"; the
// focus mode always. Record first, then the settings rows. Any failure of the read changes nothing. Logs nothing,
// emits nothing, pushes nothing back.
void pull_settings_from_cloud(App& app, const std::string& token);

// After a change of the response or focus mode: when someone is signed in, pushes the current modes on a short
// thread of its own; signed out, nothing is sent (now or later). Returns at once.
void sync_settings_to_cloud(App& app);

// After a change of the sharing choice: the same for `share_classifications`.
void sync_share_classifications(App& app, bool enabled);

}  // namespace zuvra
