/*
 * Moves a session through its phases and keeps its time. start_session leads to Active,
 * enter_break and resume_from_break switch between Active and OnBreak, and end_session returns to
 * Idle; a pause is a flag beside the phase. Active time is not counted up but derived from
 * started_at, less the totals of closed breaks and pauses and the spans of running ones, so each
 * closing step must add its span before clearing the start stamp. Starting and ending build a
 * fresh Tracker and carry over chosen fields, so a new field is reset unless it is added to those
 * lists.
 */
#include "session/tracker.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace zuvra {

void to_json(ordered_json& j, const AppUsage& u) {
  j = ordered_json::object();
  j["app"] = u.app;
  j["secs"] = u.secs;
  j["isDistraction"] = u.is_distraction;
}

void to_json(ordered_json& j, const SessionSummary& s) {
  j = ordered_json::object();
  j["durationSecs"] = s.duration_secs;
  // Created up front, so a session without activities yields an empty array and not a missing key.
  j["topApps"] = ordered_json::array();
  for (const AppUsage& u : s.top_apps) j["topApps"].push_back(u);
  j["unknownSites"] = s.unknown_sites;
}

namespace {

// A missing start stamp counts as zero seconds.
int64_t span_since(const std::optional<LocalTime>& t, const LocalTime& now) { return t ? span_secs(*t, now) : 0; }

// For example, 3600 s since the start with 600 s of closed breaks and a pause running for 300 s
// give 2700 s. The floor at 0 holds when the time away exceeds the wall time.
int64_t elapsed_at(const Tracker& t, const LocalTime& now) {
  if (t.phase == TrackerPhase::Idle) return 0;
  const int64_t wall = span_since(t.started_at, now);
  const int64_t running_break = t.phase == TrackerPhase::OnBreak ? span_since(t.break_started_at, now) : 0;
  const int64_t running_pause = t.paused ? span_since(t.paused_at, now) : 0;
  return std::max<int64_t>(0, wall - (running_break + running_pause + t.total_break_secs + t.total_paused_secs));
}

}  // namespace

void Tracker::start_session(std::string focus_app, int64_t id, std::optional<LocalTime> start,
                            std::string pre_focus_key) {
  const LocalTime now = clock().now_local();
  // Read before the reset below, which drops the arming fields. With 240 s collected and a stretch
  // running for 60 s the credit is 300 s.
  const int64_t credit = arming_secs + span_since(arming_since, now);

  // Every field starts over except what describes the foreground and the few that outlive sessions.
  Tracker next;
  next.current_display = std::move(current_display);
  next.last_key = std::move(last_key);
  next.current_url = std::move(current_url);
  next.current_title = std::move(current_title);
  next.last_work_url = std::move(last_work_url);
  next.parked_at = std::move(parked_at);
  next.pause_len_secs = pause_len_secs;
  next.key_changes = key_changes;
  next.active_passes = active_passes;
  next.private_tab = private_tab;

  next.phase = TrackerPhase::Active;
  // Without a given start the session is dated back by the credit, so its active time begins at,
  // say, 300 s and not at 0.
  next.started_at = start ? *start : add_secs(now, -credit);
  next.session_id = id;
  next.current_app = std::move(focus_app);
  // Seeding the key keeps attribute_tick from counting a first tick on the same activity as a
  // switch.
  next.attributed_key = pre_focus_key;
  if (credit > 0 && !pre_focus_key.empty()) next.app_secs[pre_focus_key] = credit;
  *this = std::move(next);

  log_ts("Session STARTED - focus: {}  db_id={}  pre_focus={}s", quoted_form(current_app), id, credit);
}

SessionSummary Tracker::end_session(std::string_view reason) {
  // No session: nothing to sum up, and the last session's summary stays as it was.
  if (phase == TrackerPhase::Idle) return SessionSummary{};

  const LocalTime now = clock().now_local();
  // Taken while the start, break and pause fields still exist; a break or pause still running is
  // subtracted as well.
  const int64_t active = elapsed_at(*this, now);
  std::vector<AppUsage> usage;
  usage.reserve(app_secs.size());
  for (const auto& [key, secs] : app_secs) usage.push_back({key, secs, distraction_keys.contains(key)});
  // Stable, so activities with equal time keep their order from app_secs.
  std::stable_sort(usage.begin(), usage.end(), [](const AppUsage& a, const AppUsage& b) { return a.secs > b.secs; });
  if (usage.size() > 3) usage.resize(3);
  log_ts("Session ENDED ({}) - active={}s  breaks={}s", reason, active, total_break_secs);
  SessionSummary summary{active, std::move(usage), unknown_sites.size()};

  // Every session field starts over except what stays readable after the session until the next start.
  Tracker next;
  next.trigger_app = std::move(trigger_app);
  next.current_app = std::move(current_app);
  next.current_display = std::move(current_display);
  next.attributed_key = std::move(attributed_key);
  next.distraction_opens = std::move(distraction_opens);
  next.last_key = std::move(last_key);
  next.last_work_url = std::move(last_work_url);
  // Moved only now, because the usage list above was copied from it.
  next.app_secs = std::move(app_secs);
  next.unknown_sites = std::move(unknown_sites);
  next.parked_at = std::move(parked_at);
  next.drift_total_secs = drift_total_secs;
  next.pause_len_secs = pause_len_secs;
  next.off_task_switches = off_task_switches;
  next.key_changes = key_changes;
  next.active_passes = active_passes;
  next.private_tab = private_tab;
  next.distraction_snooze_used = distraction_snooze_used;
  next.gaming_level = gaming_level;

  next.last_summary = summary;
  next.ended_at = now;
  next.phase = TrackerPhase::Idle;
  *this = std::move(next);
  return summary;
}

// Drops the time collected so far: called before start_session, it would leave the new session
// without its credit.
void Tracker::clear_arming() {
  arming_started.reset();
  arming_secs = 0;
  arming_since.reset();
  trigger_app.clear();
}

// Base and snooze are points in active seconds, not clock times, so they stand still during breaks
// and pauses. With an interval of 2700 and a base of 2700 a break is due at 5400, or at 5700 when
// snoozed until then. An interval of 0 or less turns reminders off.
bool Tracker::break_due(int64_t interval_secs) const {
  if (interval_secs <= 0 || phase != TrackerPhase::Active || paused || break_lock) return false;
  const int64_t elapsed = elapsed_secs();
  return elapsed - break_reminder_base >= interval_secs && elapsed >= break_snooze_until;
}

int64_t Tracker::elapsed_secs() const { return elapsed_at(*this, clock().now_local()); }

// The start as if there had been no time away: begun at 9:00 with a 10-minute break, a session
// seen at 10:00 has 50 active minutes and reports 9:10. It therefore moves forward while a break
// or pause runs.
std::optional<LocalTime> Tracker::effective_start() const {
  if (!started_at) return std::nullopt;
  const LocalTime now = clock().now_local();
  return add_secs(now, -elapsed_at(*this, now));
}

bool Tracker::pause() {
  if (phase != TrackerPhase::Active || paused) return false;
  // Closes a running distraction streak at this moment, so that paused time is not added to it
  // later.
  fold_streak_and_drop_candidate();
  paused = true;
  paused_at = clock().now_local();
  log_ts("Session PAUSED (manual)");
  return true;
}

int64_t Tracker::resume() {
  if (!paused) return 0;
  const int64_t s = span_since(paused_at, clock().now_local());
  total_paused_secs += s;
  paused = false;
  paused_at.reset();
  log_ts("Session RESUMED (manual) - paused {}s", s);
  return s;
}

// The result is set only when a break with a stored event id was closed: that id and the break's
// length in seconds.
std::optional<std::pair<int64_t, int64_t>> Tracker::auto_pause(LocalTime since) {
  if (paused || phase == TrackerPhase::Idle) return std::nullopt;
  std::optional<std::pair<int64_t, int64_t>> closed_break;
  if (phase == TrackerPhase::Active) {
    // The time away counts as paused.
    paused = true;
    paused_at = since;
  } else {
    // The break already covered the time away: close it and pause from now.
    const std::optional<int64_t> row = break_event_id;
    // The id and the length must be taken before resume_from_break, which clears both the id and
    // the start stamp.
    const int64_t b = span_since(break_started_at, clock().now_local());
    resume_from_break();
    paused = true;
    // Starting the pause at `since` would subtract the time away twice, once as break and once as
    // pause.
    paused_at = clock().now_local();
    if (row) closed_break = std::make_pair(*row, b);
  }
  fold_streak_and_drop_candidate();
  log_ts("Session AUTO-PAUSED (away too long)");
  return closed_break;
}

// A start in the past turns the time since then into break time. Outside the Active phase the call
// changes nothing.
void Tracker::enter_break(std::string_view reason, std::optional<LocalTime> start) {
  if (phase != TrackerPhase::Active) return;
  phase = TrackerPhase::OnBreak;
  break_started_at = start ? *start : clock().now_local();
  log_ts("Break STARTED ({})", reason);
}

int64_t Tracker::resume_from_break() {
  if (phase != TrackerPhase::OnBreak) return 0;
  const int64_t s = span_since(break_started_at, clock().now_local());
  // Added in the same step that ends the running span, so elapsed_secs does not jump when the
  // break closes.
  total_break_secs += s;
  phase = TrackerPhase::Active;
  break_started_at.reset();
  break_event_id.reset();
  log_ts("Break ENDED - duration={}s", s);
  return s;
}

}  // namespace zuvra
