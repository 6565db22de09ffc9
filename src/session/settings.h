// The user's settings: the one in-memory record, mirrored row by row in the `settings` table. It is loaded once
// at start-up; afterwards the record is the truth the program reads, and every setter writes the record and its
// row together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "storage/db_result.h"
#include "storage/outcome.h"

namespace zuvra {

class App;
class Storage;

struct AppSettings {
  uint64_t arm_minutes = 5;  // minutes of work that start a session, 1 to 60
  std::vector<std::string> productivity_apps;
  std::vector<std::string> productivity_domains;
  std::vector<std::string> search_domains;
  std::vector<std::string> distraction_domains;
  std::vector<std::string> distraction_apps;
  bool onboarding_complete = false;
  std::optional<uint32_t> end_ask_mins;   // 5 to 480; none: the learned value applies
  std::optional<uint32_t> end_stop_mins;  // 5 to 480; none: the learned value applies
  bool focus_mode = false;
  bool ai_override_builtin = false;
  uint64_t break_minutes = 0;  // 0 is off, else 15 to 240
  std::string response_mode = "balanced";  // "strict", "balanced" or "lenient"
  std::optional<bool> ai_classification;   // none: never chosen, counts as on
  std::string off_until;                   // RFC 3339 end of an off-duty pause; empty when none
  bool quiet_hours_enabled = false;
  std::string quiet_start = "20:00";  // "HH:MM"
  std::string quiet_end = "08:00";    // "HH:MM"
  bool share_classifications = false;
  std::optional<uint32_t> typical_session_mins;  // 1 to 1440; none: learned
  std::optional<bool> auto_end_learned;          // none until the user answers

  static AppSettings defaults() { return AppSettings{}; }

  // Quiet hours are on and the local time's hour and minute lie in [start, end), across midnight when end < start.
  bool in_quiet_hours(const LocalTime& t) const;
  // The end of an off-duty pause that is still to come at `t`; none without one, or when it cannot be read.
  std::optional<LocalTime> off_duty_until(const LocalTime& t) const;
  // Off duty at `t`: an off-duty pause still running, or quiet hours.
  bool off_duty_at(const LocalTime& t) const { return off_duty_until(t).has_value() || in_quiet_hours(t); }

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// "H:MM"-like text as the minute of the day (0 to 1439): hour and minute as signed decimal integers, each with
// white space around it allowed. Nothing when it is not such a time.
std::optional<int32_t> parse_hhmm(std::string_view text);

// `base` (normally the defaults) with every decodable row of `settings` applied; a missing, unreadable or
// undecodable row keeps the base value.
AppSettings load_settings(Storage& storage, AppSettings base = AppSettings::defaults());

// The distraction budget in whole minutes told to the phone (at least 1).
uint64_t distraction_budget_minutes(std::string_view response_mode, bool focus_mode, uint8_t gaming_level);

// The response mode and the distraction budget, from the shared settings and tracker (one lock at a time).
std::pair<std::string, uint64_t> mode_and_budget(const App& app);

// Setters: each writes its row under the storage lock, then changes the shared record under the settings lock. A
// write that fails is logged and returned, and the record keeps its value. They store what they are given:
// clamping and validation belong to the commands.
// For commands, the one way an outcome becomes their answer: a call whose write failed is rejected with
// "{what} could not be saved: {the database's reason}"; done and refused go on to the command's own answer.
void reject_unless_saved(const Outcome& outcome);
// The same for a setting's write ("the setting could not be saved: ...").
void reject_unless_saved(const DbStatus& stored);

DbStatus save_arm_minutes(const App& app, uint64_t minutes);
DbStatus save_productivity_apps(const App& app, std::vector<std::string> apps);
DbStatus save_productivity_domains(const App& app, std::vector<std::string> domains);
DbStatus save_search_domains(const App& app, std::vector<std::string> domains);
DbStatus save_distraction_domains(const App& app, std::vector<std::string> domains);
DbStatus save_distraction_apps(const App& app, std::vector<std::string> apps);
DbStatus save_onboarding_complete(const App& app, bool complete);
DbStatus save_end_ask_mins(const App& app, std::optional<uint32_t> minutes);  // none is stored as empty text
DbStatus save_end_stop_mins(const App& app, std::optional<uint32_t> minutes);
DbStatus save_focus_mode(const App& app, bool on);
DbStatus save_ai_override_builtin(const App& app, bool on);
DbStatus save_break_minutes(const App& app, uint64_t minutes);
DbStatus save_response_mode(const App& app, std::string mode);
DbStatus save_ai_classification(const App& app, bool on);
DbStatus save_off_until(const App& app, std::string rfc3339);  // empty: no off-duty pause
DbStatus save_quiet_hours_enabled(const App& app, bool on);
DbStatus save_quiet_start(const App& app, std::string hhmm);
DbStatus save_quiet_end(const App& app, std::string hhmm);
DbStatus save_share_classifications(const App& app, bool on);
DbStatus save_typical_session_mins(const App& app, std::optional<uint32_t> minutes);
DbStatus save_auto_end_learned(const App& app, bool yes);

}  // namespace zuvra
