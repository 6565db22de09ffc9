/*
 * Applies time limits to a session during a detection pass: a session that runs too long is ended,
 * a due break opens the panel, and an automatic break is finished once the display is awake. Each
 * step copies what it needs out of the tracker first and then acts on the copy through routines,
 * events or storage. PENDING_SLEEP_SECS links the steps: while it is above 0 no break reminder is
 * raised, and finishing an automatic break sets it back to 0.
 */
#include "engine/limits.h"

#include <optional>

#include "app/events.h"
#include "base/log.h"
#include "engine/detection_loop.h"
#include "engine/process_values.h"
#include "engine/routines.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

void emit_quietly(const App& app, std::string_view event, const ordered_json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
    // the pages see it at the next poll
  }
}

bool display_asleep(DesktopSources& sources) {
  return sources.display != nullptr && sources.display->main_display_asleep().value_or(false);
}

void show_panel_expanded(App& app) {
  // The lambda runs later and holds app by reference, so app must outlive the posted task.
  app.post_to_main([&app] {
    if (const Routines* r = routines_of(app)) call_if_set(r->show_popup_at_anchor, app);
    emit_quietly(app, events::kExpand, events::no_payload());
  });
}

void session_ceiling(Pass& pass) {
  const std::optional<int64_t> elapsed = pass.app.state<Tracker>().with([](Tracker& t) -> std::optional<int64_t> {
    if (t.phase == TrackerPhase::Idle) return std::nullopt;
    return t.elapsed_secs();
  });
  if (!elapsed || *elapsed < kSessionCeilingSecs) return;
  log_ts("Session reached the {} hour ceiling - ending it", kSessionCeilingSecs / 3600);
  call_if_set(pass.routines.do_end_session, pass.app, "max-length");
}

void break_reminder(Pass& pass) {
  App& app = pass.app;
  const int64_t interval =
      static_cast<int64_t>(app.state<AppSettings>().with([](AppSettings& s) { return s.break_minutes; })) * 60;
  struct Seen {
    bool due = false;
    bool shown = false;
  };
  const Seen seen = app.state<Tracker>().with([&](Tracker& t) {
    Seen s;
    s.shown = t.break_reminder_at.has_value();
    s.due = PENDING_SLEEP_SECS.load() <= 0 && t.break_due(interval);
    return s;
  });
  if (!seen.due || seen.shown || display_asleep(pass.sources)) return;
  const LocalTime now = clock().now_local();
  // Marking the reminder keeps the next pass from raising it again. The mark comes after the
  // display check, so a reminder that falls due while the display sleeps can still fire once it
  // wakes.
  app.state<Tracker>().with([&](Tracker& t) { t.break_reminder_at = now; });
  emit_quietly(app, events::kBreakEnforced, events::break_enforced(true));
  show_panel_expanded(app);
  log_ts("Break reminder triggered (threshold reached) - panel opened");
}

void resume_from_auto_break(Pass& pass) {
  App& app = pass.app;
  if (app.state<Tracker>().with([](Tracker& t) { return t.phase; }) != TrackerPhase::OnBreak) return;
  if (display_asleep(pass.sources)) return;
  struct Seen {
    std::optional<int64_t> row;
    std::optional<LocalTime> started;
    int64_t secs = 0;
  };
  const Seen seen = app.state<Tracker>().with([](Tracker& t) {
    return Seen{t.break_event_id, t.break_started_at,
                t.break_started_at ? span_secs(*t.break_started_at, clock().now_local()) : 0};
  });
  // A break without a start time counts as 0 seconds and resumes; 3599 seconds still resumes, 3600
  // ends the session.
  if (seen.secs < kLongAwaySecs) {
    app.state<Tracker>().with([](Tracker& t) { t.resume_from_break(); });
    PENDING_SLEEP_SECS.store(0);
    if (seen.row) app.state<Storage>().with([&](Storage& db) { (void)db.close_break_event(*seen.row, seen.secs); });
    return;
  }
  call_if_set(pass.routines.do_end_after_long_away, app, seen.started.value_or(clock().now_local()));
  PENDING_SLEEP_SECS.store(0);
}

}  // namespace zuvra
