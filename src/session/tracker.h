// The live session: whether one runs, its start, breaks and pauses, what is in front, the running distraction,
// the time per activity and the bookkeeping of parking, snoozes, temporary allows, the enforced break, the end
// prompt and the break reminder. One per process, used only under the tracker lock. Every "now" is the clock's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/process_ref.h"

namespace zuvra {

enum class TrackerPhase : uint8_t { Idle = 0, Active = 1, OnBreak = 2 };

// The time spent on one activity.
struct AppUsage {
  std::string app;  // the activity key
  int64_t secs = 0;
  bool is_distraction = false;
  friend bool operator==(const AppUsage&, const AppUsage&) = default;
};
void to_json(ordered_json& j, const AppUsage& u);  // {"app", "secs", "isDistraction"}

// The session that has just ended.
struct SessionSummary {
  int64_t duration_secs = 0;      // active seconds
  std::vector<AppUsage> top_apps;  // at most 3, most time first
  uint64_t unknown_sites = 0;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};
void to_json(ordered_json& j, const SessionSummary& s);  // {"durationSecs", "topApps", "unknownSites"}

// Maps and sets of activity keys, ordered by key (so ties among equal times come out in key order).
template <class V>
using KeyMap = std::map<std::string, V, std::less<>>;
using KeySet = std::set<std::string, std::less<>>;

struct Tracker {
  using Time = std::optional<LocalTime>;

  // Database rows of the running session.
  std::optional<int64_t> pause_event_id;
  std::optional<int64_t> session_id;
  std::optional<int64_t> app_event_id;
  std::optional<int64_t> break_event_id;
  std::optional<int64_t> distraction_event_id;

  // What is in front.
  std::string trigger_app;      // the application arming a session
  std::string current_app;
  std::string current_display;  // tab or window title, cut for browsers
  std::vector<ProcessRef> suspended_pids;  // frozen by the enforced break, each with its start time
  std::string attributed_key;   // credited by the last attribute_tick
  std::string distraction_source;  // of the open distraction: "you", "ai", "builtin"
  std::vector<LocalTime> distraction_opens;  // the last 30 minutes' openings
  std::string last_key;
  std::optional<std::string> current_url;
  std::optional<std::string> current_title;
  std::optional<std::string> last_work_url;
  std::optional<SessionSummary> last_summary;

  // Per activity key.
  KeyMap<int64_t> app_secs;
  KeySet distraction_keys;
  KeySet unknown_sites;
  KeyMap<std::string> distraction_sources;
  KeySet parked_keys;
  KeyMap<LocalTime> parked_at;
  KeyMap<LocalTime> snoozed_until;
  KeySet snooze_used;
  KeySet marked_work;
  KeyMap<LocalTime> temp_allows;
  KeyMap<int64_t> temp_allow_minutes;
  KeySet temp_allow_used;

  // Arming, session and break times.
  Time arming_started;
  int64_t arming_secs = 0;
  Time arming_since;
  Time started_at;
  Time break_started_at;
  int64_t total_break_secs = 0;
  Time paused_at;
  int64_t total_paused_secs = 0;
  int64_t drift_run_secs = 0;
  int64_t drift_total_secs = 0;
  Time end_prompt_at;
  int64_t end_prompt_muted_until = 0;  // session seconds
  int64_t pause_len_secs = 300;
  int64_t break_reminder_base = 0;     // session seconds
  int64_t break_snooze_until = 0;      // session seconds
  Time break_reminder_at;
  Time break_lock_until;
  Time app_event_started;
  Time distraction_since;
  int64_t distraction_secs = 0;
  Time candidate_since;
  Time return_since;
  Time ended_at;

  // Counters and flags.
  uint32_t pauses_used = 0;
  uint32_t break_snooze_count = 0;
  uint32_t off_task_switches = 0;
  uint32_t key_changes = 0;
  uint32_t active_passes = 0;
  bool private_tab = false;
  bool paused = false;
  bool working_verdict = false;
  bool break_lock = false;
  bool distraction_snoozed = false;
  bool distraction_snooze_used = false;
  bool distraction_open = false;
  bool starting = false;  // a start has claimed the idle tracker and is creating its row
  TrackerPhase phase = TrackerPhase::Idle;
  uint8_t gaming_level = 0;  // 0 to 3

  // Starts a session with the given row id. Without a start time it is backdated by the work that armed it, and
  // that credit goes to the pre-focus key.
  void start_session(std::string focus_app, int64_t id, std::optional<LocalTime> start, std::string pre_focus_key);

  // Ends the running session and returns its summary (also kept as last_summary). Closes no database row.
  // Without a session nothing changes and the summary is empty.
  SessionSummary end_session(std::string_view reason);

  // Forgets the arming window: no work seen, no arming application.
  void clear_arming();

  // A session has two manual pauses.
  static constexpr uint32_t kPausesPerSession = 2;
  uint32_t pauses_left() const { return pauses_used >= kPausesPerSession ? 0 : kPausesPerSession - pauses_used; }

  // The break reminder is due, reminding every `interval_secs` of session time (none when 0): an active session,
  // neither paused nor in the enforced break, at least the interval past its reminder baseline and past any snooze.
  bool break_due(int64_t interval_secs) const;

  // Active seconds: the time since the start less breaks and pauses, the running ones included.
  int64_t elapsed_secs() const;

  // Now less the active seconds: the start the session would have had without breaks and pauses.
  std::optional<LocalTime> effective_start() const;

  // A manual pause of an active session; false when there is none or it is already paused.
  bool pause();
  // Ends a pause; the seconds it lasted (0 when not paused).
  int64_t resume();
  // The user went away at `since`. From an automatic break, the break is closed first: its row id and seconds.
  std::optional<std::pair<int64_t, int64_t>> auto_pause(LocalTime since);
  // An automatic break ("sleep", "screen-off") of an active session.
  void enter_break(std::string_view reason, std::optional<LocalTime> start);
  // Ends an automatic break; the seconds it lasted (0 when none ran).
  int64_t resume_from_break();

  // Distraction accounting.
  // Credits the seconds to the key; true when the credited key changed.
  bool attribute_tick(std::string_view key, bool is_distraction, bool is_unknown, int64_t secs);
  // Notes a distraction opening; the anti-gaming level over the last 30 minutes, and whether it rose.
  std::pair<bool, uint8_t> record_distraction_open();
  // Folds the running distraction streak into distraction_secs.
  void commit_distraction_streak();

 private:
  void fold_streak_and_drop_candidate();
};

}  // namespace zuvra
