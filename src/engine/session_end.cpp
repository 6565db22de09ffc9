#include "engine/session_end.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "app/events.h"
#include "base/log.h"
#include "base/time_text.h"
#include "detect/tab_restore.h"
#include "engine/close_out.h"
#include "engine/process_values.h"
#include "engine/routines.h"
#include "engine/session_start.h"
#include "engine/unsaved.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

constexpr std::string_view kEndSessionRow =
    "UPDATE sessions SET end_time=?1, duration_seconds=?2, ended_by=?3 WHERE id=?4";

// What an end reads of the tracker before it writes the rows.
struct Seen {
  bool in_session = false;
  int64_t distraction_secs = 0;
  int64_t pause_secs = 0;
  std::optional<int64_t> session_id;
  int64_t secs = 0;
  std::optional<int64_t> break_event_id;
  int64_t break_secs = 0;
  std::optional<int64_t> distraction_event_id;
  std::optional<int64_t> pause_event_id;
};

Seen read_tracker(App& app) {
  return app.state<Tracker>().with([](const Tracker& t) {
    const LocalTime now = clock().now_local();
    auto since = [&](const Tracker::Time& start) { return start ? span_secs(*start, now) : 0; };
    Seen s;
    s.in_session = t.phase != TrackerPhase::Idle;
    s.distraction_secs = since(t.distraction_since);
    s.pause_secs = t.paused ? since(t.paused_at) : 0;
    s.session_id = t.session_id;
    s.secs = t.elapsed_secs();
    s.break_event_id = t.break_event_id;
    s.break_secs = since(t.break_started_at);
    s.distraction_event_id = t.distraction_event_id;
    s.pause_event_id = t.pause_event_id;
    return s;
  });
}

// Distraction rows of the session that a pause or an absence let go of without a length: each ends at `end`.
void close_leftover_distractions(Storage& db, int64_t session_id, const LocalTime& end, std::string_view reason) {
  auto st = db.prepare("SELECT id, timestamp FROM distraction_events WHERE session_id=?1 AND duration_seconds IS NULL");
  if (!st || !st.value().bind_all(session_id)) return;
  std::vector<std::pair<int64_t, int64_t>> rows;
  for (auto row = st.value().step(); row && row.value(); row = st.value().step()) {
    const auto id = st.value().int_at(0);
    const auto opened = parse_rfc3339(st.value().text_at(1).value_or(""));
    if (id) rows.emplace_back(*id, opened ? span_secs(*opened, end) : 0);
  }
  for (const auto& [id, secs] : rows) (void)db.close_distraction_event(id, secs, reason);
}

// Closes the session's open rows and writes its end, in one transaction; the outcome is the session row's (the
// other rows' errors are dropped, and undone with it when it fails).
DbStatus write_end_rows(App& app, const Seen& seen, const LocalTime& end, std::string_view reason) {
  return app.state<Storage>().with([&](Storage& db) {
    return db.transaction([&]() -> DbStatus {
      if (seen.break_event_id) (void)db.close_break_event(*seen.break_event_id, seen.break_secs);
      if (seen.pause_event_id) (void)db.close_break_event(*seen.pause_event_id, seen.pause_secs);
      if (seen.distraction_event_id) {
        (void)db.close_distraction_event(*seen.distraction_event_id, seen.distraction_secs, reason);
      }
      if (!seen.session_id) return {};
      close_leftover_distractions(db, *seen.session_id, end, reason);
      return db.run(kEndSessionRow, to_rfc3339(end), seen.secs, reason, *seen.session_id);
    });
  });
}

// An enforced break ends once the end is saved: frozen applications resume and the overlays close.
void end_break_lock_after(App& app, const Routines* routines) {
  if (!app.state<Tracker>().with([](const Tracker& t) { return t.break_lock; })) return;
  if (routines) call_if_set(routines->end_break_lock, app, int64_t{0});
}

void publish_inactive(App& app, const Routines* routines, bool suppress_push = false) {
  if (!routines || !routines->publish) return;
  auto [mode, budget] = mode_and_budget(app);
  routines->publish(app, false, mode, static_cast<int64_t>(budget), suppress_push);
}

void post_idle_tray(App& app, const Routines* routines) {
  if (!routines || !routines->set_tray_visual) return;
  app.post_to_main([&app, set = routines->set_tray_visual] { set(app, TrayVisual{}); });
}

bool in_session(App& app) {
  return app.state<Tracker>().with([](const Tracker& t) { return t.phase != TrackerPhase::Idle; });
}

Outcome end_now(App& app, std::string_view reason, bool suppress_push) {
  if (!in_session(app)) return Outcome::refused();
  const Routines* routines = routines_of(app);
  const Seen seen = read_tracker(app);
  const Outcome stored = Outcome::of(write_end_rows(app, seen, clock().now_local(), reason), "the session end");
  if (!stored.saved()) {
    log_unsaved(fmt::format("Session end ({})", reason), stored);
    return stored;
  }
  end_break_lock_after(app, routines);
  publish_inactive(app, routines, suppress_push);
  app.state<Tracker>().with([&](Tracker& t) { t.end_session(reason); });
  restore_blocked_tabs();
  PHONE_DRIFT_SINCE.store(0);
  log_ts("Session ended by {}", reason);
  if (routines) call_if_set(routines->refresh_end_model, app);
  return stored;
}

}  // namespace

Outcome do_end_session(App& app, std::string_view reason) { return end_now(app, reason, false); }

Outcome do_end_session_without_push(App& app, std::string_view reason) { return end_now(app, reason, true); }

Outcome end_session(App& app) {
  if (!in_session(app)) return Outcome::refused();
  const Routines* routines = routines_of(app);
  const Seen seen = read_tracker(app);
  // The session ends only once its row says so: a row that cannot be written leaves it running, its enforced break
  // included, so that memory and disk agree and a restart does not find it unfinished.
  const Outcome stored = Outcome::of(write_end_rows(app, seen, clock().now_local(), "manual"), "the session end");
  if (!stored.saved()) {
    log_ts("Session end not saved: {}", stored.error.message);
    return stored;
  }
  end_break_lock_after(app, routines);
  publish_inactive(app, routines);
  app.state<Tracker>().with([](Tracker& t) { t.end_session("manual"); });
  if (routines) call_if_set(routines->refresh_end_model, app);
  restore_blocked_tabs();
  post_idle_tray(app, routines);
  return stored;
}

Outcome do_end_after_long_away(App& app, LocalTime away_since) {
  if (!in_session(app)) return Outcome::refused();
  const Routines* routines = routines_of(app);
  struct Away {
    std::optional<std::pair<int64_t, int64_t>> closed_break;
    std::optional<int64_t> distraction_event_id;  // read before the automatic pause lets go of it
    int64_t distraction_secs = 0;
    std::optional<int64_t> pause_event_id;
    int64_t pause_secs = 0;
    std::optional<int64_t> session_id;
    int64_t secs = 0;
  };
  // What the end after the absence writes, read without changing the tracker: it changes once the rows are saved.
  const Away seen = app.state<Tracker>().with([&](const Tracker& t) {
    const LocalTime now = clock().now_local();
    Away s;
    s.distraction_event_id = t.distraction_event_id;
    if (t.distraction_since) s.distraction_secs = span_secs(*t.distraction_since, away_since);
    s.pause_event_id = t.pause_event_id;
    if (t.paused && t.paused_at) s.pause_secs = span_secs(*t.paused_at, now);
    if (t.phase == TrackerPhase::OnBreak && t.break_event_id && !t.paused) {
      s.closed_break = std::make_pair(*t.break_event_id, t.break_started_at ? span_secs(*t.break_started_at, now) : 0);
    }
    s.session_id = t.session_id;
    // An active session's time away counts as paused from `away_since`; a break already covered it.
    const bool away_counts = t.phase == TrackerPhase::Active && !t.paused;
    s.secs = std::max<int64_t>(0, t.elapsed_secs() - (away_counts ? span_secs(away_since, now) : 0));
    return s;
  });
  const DbStatus written = app.state<Storage>().with([&](Storage& db) {
    return db.transaction([&]() -> DbStatus {
      if (seen.closed_break) (void)db.close_break_event(seen.closed_break->first, seen.closed_break->second);
      if (seen.pause_event_id) (void)db.close_break_event(*seen.pause_event_id, seen.pause_secs);
      if (seen.distraction_event_id) {
        (void)db.close_distraction_event(*seen.distraction_event_id, seen.distraction_secs, "away");
      }
      if (!seen.session_id) return {};
      close_leftover_distractions(db, *seen.session_id, away_since, "away");
      return db.run(kEndSessionRow, to_rfc3339(away_since), seen.secs, "away", *seen.session_id);
    });
  });
  const Outcome stored = Outcome::of(written, "the session end");
  if (!stored.saved()) {
    log_unsaved("Session end (away)", stored);
    return stored;
  }
  end_break_lock_after(app, routines);
  app.state<Tracker>().with([&](Tracker& t) {
    (void)t.auto_pause(away_since);
    t.end_session("away");
  });
  publish_inactive(app, routines);
  restore_blocked_tabs();
  post_idle_tray(app, routines);
  // A distraction open when the user went away is gone with the session: the popup stops showing it at once.
  app.emit(events::kDistractionChanged, events::distraction_changed(false));
  log_ts("Away too long - session ended, back to watching");
  return stored;
}

void register_session_commands(Dispatcher& dispatcher) {
  dispatcher.add("start_session_now", [](CommandCall& c) {
    reject_unless_saved(start_session_at(c.app, std::nullopt));
    return ordered_json(nullptr);
  });
  dispatcher.add("end_session", [](CommandCall& c) {
    reject_unless_saved(end_session(c.app));
    return ordered_json(nullptr);
  });
  // The History tab: the ended sessions, newest first. A table that cannot be read is said as such, never shown
  // as an empty history.
  dispatcher.add("get_session_history", [](CommandCall& c) -> ordered_json {
    auto rows = c.state<Storage>("storage").with([](Storage& db) { return db.session_history(50); });
    if (!rows) throw CommandRejected("History cannot be read: " + rows.error().message);
    ordered_json list = ordered_json::array();
    for (const SessionHistory& h : rows.value()) list.push_back(h);
    return list;
  });
  // Before an update is installed: the same close-out as at exit, answered once it has run.
  dispatcher.add("prepare_for_update", [](CommandCall& c) -> ordered_json {
    if (const Routines* routines = c.app.try_service<Routines>()) {
      reject_unless_saved(close_out_before_exit(c.app, *routines, "update"));
    }
    return nullptr;
  });
}

}  // namespace zuvra
