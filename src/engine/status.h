// The status snapshot the popup polls once a second: the session's state word and clocks, what is in front, the
// off-task indicators, the settings the popup echoes, and the prompts and offers that are pending. Derived afresh on
// every call from the tracker, the settings, the account state and the process-wide values; it changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "app/dispatcher.h"
#include "base/guarded.h"
#include "base/json.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

// One running temporary allow.
struct TempAllowInfo {
  std::string key;
  uint64_t granted_mins = 0;
  int64_t remaining_secs = 0;
  friend bool operator==(const TempAllowInfo&, const TempAllowInfo&) = default;
};
void to_json(ordered_json& j, const TempAllowInfo& a);  // {"key", "grantedMins", "remainingSecs"}

struct Status {
  std::string state;  // "idle", "arming", "active", "break" or "ended"
  int64_t elapsed_secs = 0;
  std::string current_app;
  std::string current_page;
  std::string current_title;
  std::string current_domain;
  bool end_prompt = false;
  bool auto_end_offer = false;
  bool auto_end_learned = false;
  std::optional<uint32_t> session_prior_mins;
  std::optional<uint32_t> typical_session_mins;
  std::string current_path;
  std::string trigger_app;
  uint64_t arming_secs = 0;
  uint32_t arming_pct = 0;
  int64_t arming_remaining_secs = 0;
  bool arming_active = false;
  bool on_idle_break = false;
  bool on_break = false;
  bool on_distraction = false;
  int64_t distraction_secs = 0;
  std::string distraction_app;
  std::string escalation = "none";  // "soft", "strong" or "none"
  bool can_snooze = false;
  bool focus_mode = false;
  std::string response_mode;
  uint64_t break_minutes = 0;
  uint32_t end_ask_mins = 0;
  uint32_t end_stop_mins = 0;
  uint32_t learned_ask_mins = 0;
  uint32_t learned_stop_mins = 0;
  std::string distraction_source;
  KeyMap<std::string> distraction_sources;
  std::vector<TempAllowInfo> temp_allows;
  bool temp_allow_available = false;
  bool off_duty = false;
  bool off_manual = false;
  int64_t off_remaining_secs = 0;
  bool quiet_hours_enabled = false;
  std::string quiet_start;
  std::string quiet_end;
  bool paused = false;
  int64_t pause_remaining_secs = 0;
  uint32_t pauses_left = 0;
  std::optional<std::string> automation_denied;
  bool extension_missing = false;  // automation_denied names a browser whose extension is not connected
  bool break_enforced = false;
  uint32_t break_snooze_count = 0;
  bool in_break_lock = false;
  int64_t break_lock_remaining_secs = 0;
  int64_t ended_remaining_secs = 0;
  std::optional<SessionSummary> summary;
  std::vector<AppUsage> live_top_apps;
  uint32_t switch_count = 0;
  std::string started_at;  // "%I:%M %p" of the session's start; empty without a session
  uint64_t arm_minutes = 0;
  bool signed_in = false;
  bool marketing_prompt_unshown = false;
  friend bool operator==(const Status&, const Status&) = default;
};
// The 57 camelCase keys in their fixed order; absent optionals are null.
void to_json(ordered_json& j, const Status& s);

// Holds the tracker, settings and account-state locks together (in that order) while it reads; takes the storage
// lock briefly inside them, only while signed in, to read whether the marketing prompt was shown.
Status get_status(Guarded<Tracker>& tracker, Guarded<AppSettings>& settings, Guarded<AccountState>& account,
                  Guarded<Storage>& storage);
// The same with whether the first-sign-in prompt was shown already known (the database is not read).
Status get_status(Guarded<Tracker>& tracker, Guarded<AppSettings>& settings, Guarded<AccountState>& account,
                  bool marketing_prompt_shown);
// Whether the first-sign-in prompt was shown, as stored (a setting that cannot be read counts as not shown).
bool marketing_prompt_was_shown(Guarded<Storage>& storage);

// "get_status".
void register_status_commands(Dispatcher& dispatcher);

}  // namespace zuvra
