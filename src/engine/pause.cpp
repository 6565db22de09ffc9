#include "engine/pause.h"

#include <optional>
#include <string>
#include <utility>

#include "account/account_state.h"
#include "app/events.h"
#include "base/log.h"
#include "base/time_text.h"
#include "detect/tab_restore.h"
#include "engine/detection_loop.h"
#include "engine/distraction_events.h"
#include "engine/ladder.h"
#include "engine/process_values.h"
#include "engine/routines.h"
#include "engine/sleep_accounting.h"
#include "engine/unsaved.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

constexpr int64_t kAwayAfterSecs = 3600;
constexpr std::string_view kClearPausedRow =
    "UPDATE sessions SET paused_at = NULL, sleep_timestamp = NULL WHERE id = ?1";

// The live session told to the phone; with `quiet` the row changes without a push notice.
void publish_session(App& app, bool active, bool quiet) {
  const Routines* r = routines_of(app);
  if (r == nullptr || !r->publish) return;
  const auto [mode, budget] = mode_and_budget(app);
  r->publish(app, active, mode, static_cast<int64_t>(budget), quiet);
}

// The manual pause of a running session: refused with two pauses used or when already paused. Its rows are
// written first, in one transaction, with the tracker held; the tracker pauses only once they are saved.
Outcome pause_session(App& app, int64_t length) {
  struct Taken {
    bool refused = false;
    bool paused = false;
    Outcome stored = Outcome::done();
  };
  const Taken taken = app.state<Tracker>().with([&](Tracker& t) {
    Taken k;
    if (t.pauses_left() == 0) {
      k.refused = true;
      return k;
    }
    if (t.paused || t.phase == TrackerPhase::Idle) return k;
    const LocalTime now = clock().now_local();
    // An automatic break the pause replaces ends with its length so far.
    std::optional<std::pair<int64_t, int64_t>> ended_break;  // row, seconds
    if (t.phase == TrackerPhase::OnBreak && t.break_event_id) {
      ended_break = std::make_pair(*t.break_event_id, t.break_started_at ? span_secs(*t.break_started_at, now) : 0);
    }
    // The pause forgets the open distraction; its row gets its length rather than staying open for good.
    std::optional<std::pair<int64_t, int64_t>> ended_distraction;
    if (t.distraction_event_id) ended_distraction = std::make_pair(*t.distraction_event_id, current_distraction_secs(t, now));
    const std::optional<int64_t> session_id = t.session_id;
    const int64_t secs = t.elapsed_secs();
    const uint32_t used = t.pauses_used + 1;
    std::optional<int64_t> pause_row;
    const DbStatus stored = app.state<Storage>().with([&](Storage& db) {
      return db.transaction([&]() -> DbStatus {
        if (ended_break) {
          if (DbStatus s = db.close_break_event(ended_break->first, ended_break->second); !s) return s;
        }
        if (ended_distraction) {
          DbStatus s = db.close_distraction_event(ended_distraction->first, ended_distraction->second, "paused");
          if (!s) return s;
        }
        if (!session_id) return {};
        DbResult<int64_t> row = db.open_break_event(*session_id, "pause");
        if (!row) return row.error();
        pause_row = row.value();
        return db.save_paused_session(*session_id, secs, to_rfc3339(now), length, used);
      });
    });
    k.stored = Outcome::of(stored, "the pause");
    if (!stored) return k;
    t.resume_from_break();
    k.paused = t.pause();
    t.pause_len_secs = length;
    t.pauses_used = used;
    // A distraction after the pause counts from nothing, in a row of its own.
    if (ended_distraction) t.distraction_secs = 0;
    t.pause_event_id = pause_row;
    return k;
  });
  if (taken.refused) {
    log_ts("Pause refused - 2 pauses already used this session");
    return Outcome::refused();
  }
  if (!taken.stored.saved()) {
    log_ts("Pause not saved: {}", taken.stored.error.message);
    return taken.stored;
  }
  if (!taken.paused) return Outcome::refused();

  emit_distraction_changed(app, false);
  publish_session(app, false, true);
  if (const Routines* r = routines_of(app))
    call_if_set(r->notify_phone_paused, app, static_cast<uint64_t>(length / 60));
  restore_blocked_tabs();
  log_ts("Zuvra paused {} min (session preserved)", length / 60);
  return Outcome::done();
}

// The newest pause row of the session that has no end.
std::optional<int64_t> open_pause_row(Storage& db, int64_t session_id) {
  auto st = db.prepare(
      "SELECT id FROM break_events WHERE session_id = ?1 AND reason = 'pause' AND end_time IS NULL "
      "ORDER BY id DESC LIMIT 1");
  if (!st || !st.value().bind_all(session_id)) return std::nullopt;
  auto found = st.value().step();
  if (!found || !found.value()) return std::nullopt;
  return st.value().int_at(0);
}

// Closes the paused, unfinished rows that could not be read back, so that none stays open for ever.
void close_unreadable_paused_rows(App& app) {
  const int64_t closed = app.state<Storage>().with([](Storage& db) -> int64_t {
    DbResult<Statement> st = db.prepare(
        "UPDATE sessions SET end_time = ?1, ended_by = 'interrupted', paused_at = NULL, sleep_timestamp = NULL "
        "WHERE paused_at IS NOT NULL AND end_time IS NULL RETURNING id");
    if (!st || !st.value().bind_text(1, to_rfc3339(clock().now_local()))) return 0;
    int64_t rows = 0;
    for (;;) {
      DbResult<bool> row = st.value().step();
      if (!row || !row.value()) break;
      ++rows;
    }
    return rows;
  });
  if (closed > 0) log_ts("Paused session could not be read - closed it as interrupted");
}

}  // namespace

int64_t pause_length_secs(uint64_t minutes) {
  if (minutes < 15) return 300;
  if (minutes < 30) return 900;
  return 1800;
}

Outcome pause_zuvra(App& app, uint64_t minutes) {
  const int64_t length = pause_length_secs(minutes);
  const uint32_t mins = static_cast<uint32_t>(length / 60);
  const TrackerPhase phase = app.state<Tracker>().with([](Tracker& t) { return t.phase; });
  if (phase == TrackerPhase::Idle) {
    const Outcome stored =
        Outcome::of(save_off_until(app, to_rfc3339(add_secs(clock().now_local(), length))), "the setting");
    if (!stored.saved()) return stored;
    app.state<Tracker>().with([](Tracker& t) { t.clear_arming(); });
    log_ts("Zuvra paused {} min (watching suspended)", mins);
  } else if (Outcome paused = pause_session(app, length); !paused.is_done()) {
    return paused;
  }
  post_tray_visual(app, TrayVisual{TrayVisual::Paused, mins, 0});
  return Outcome::done();
}

Outcome resume_zuvra(App& app) {
  if (app.state<Tracker>().with([](Tracker& t) { return t.paused; })) return end_manual_pause(app);
  const Outcome stored = Outcome::of(save_off_until(app, ""), "the setting");
  if (stored.saved()) log_ts("Zuvra resumed (watching)");
  return stored;
}

Outcome end_manual_pause(App& app) {
  struct Taken {
    bool was_paused = false;
    Outcome stored = Outcome::done();
    std::optional<int64_t> session_id;
  };
  // The pause row's end and the session row's pause columns first; the tracker resumes once they are saved.
  const Taken taken = app.state<Tracker>().with([&](Tracker& t) {
    Taken k;
    if (!t.paused) return k;
    k.was_paused = true;
    k.session_id = t.session_id;
    const int64_t secs = t.paused_at ? span_secs(*t.paused_at, clock().now_local()) : 0;
    const DbStatus stored = app.state<Storage>().with([&](Storage& db) {
      return db.transaction([&]() -> DbStatus {
        if (t.pause_event_id) {
          if (DbStatus s = db.close_break_event(*t.pause_event_id, secs); !s) return s;
        }
        if (t.session_id) return db.run(kClearPausedRow, *t.session_id);
        return {};
      });
    });
    k.stored = Outcome::of(stored, "the resume");
    if (!stored) return k;
    (void)t.resume();
    t.pause_event_id.reset();
    return k;
  });
  if (!taken.was_paused) return Outcome::refused();
  if (!taken.stored.saved()) {
    log_unsaved("Resume from pause", taken.stored);
    return taken.stored;
  }
  emit_distraction_changed(app, false);
  if (app.state<Tracker>().with([](Tracker& t) { return t.phase != TrackerPhase::Idle; })) {
    publish_session(app, true, false);
  }
  log_ts("Zuvra resumed from pause");
  return Outcome::done();
}

bool restore_paused_session(App& app) {
  const std::optional<PausedSession> row =
      app.state<Storage>().with([](Storage& db) { return db.load_paused_session(); });
  if (!row) {
    close_unreadable_paused_rows(app);
    return false;
  }
  const LocalTime now = clock().now_local();
  const std::optional<LocalTime> slept = parse_rfc3339(row->sleep_timestamp);
  // Closed where its pause began, with the session time it had then.
  auto close_at_pause = [&](std::string_view reason) {
    const LocalTime end = slept.value_or(now);
    app.state<Storage>().with([&](Storage& db) {
      // The pause ends where its session ends: no pause row outlasts its session.
      if (auto open = open_pause_row(db, row->id)) (void)db.close_break_event_at(*open, to_rfc3339(end));
      (void)db.run("UPDATE sessions SET end_time = ?1, duration_seconds = ?2, ended_by = ?3 WHERE id = ?4",
                   to_rfc3339(end), row->paused_elapsed_secs, reason, row->id);
      (void)db.run(kClearPausedRow, row->id);
    });
  };
  // A session never outlives its sign-in: nobody signed in, nobody to watch it for.
  if (!app.state<AccountState>().with([](const AccountState& a) { return a.signed_in; })) {
    // A store that did not answer (locked, or its service not up yet) says nothing about a sign-out: the session
    // stays as it is, for a later start to restore it or close it as away.
    if (const auto* unread = app.try_service<SignInUnread>()) {
      log_ts("Paused session left as it is - the sign-in could not be read: {}", unread->why);
      return false;
    }
    log_ts("Paused session not restored - signed out");
    close_at_pause("sign-out");
    return false;
  }
  if (slept) {
    const int64_t age = secs_between(*slept, now);
    if (age >= kAwayAfterSecs) {
      log_ts("Paused session is {} h old - closing it instead of restoring", age / 3600);
      close_at_pause("away");
      return false;
    }
  }
  const LocalTime pause_start = slept.value_or(now);
  app.state<Tracker>().with([&](Tracker& t) {
    t.phase = TrackerPhase::Active;
    t.session_id = row->id;
    t.started_at = add_secs(pause_start, -row->paused_elapsed_secs);
    t.break_started_at.reset();
    t.total_break_secs = 0;
    t.total_paused_secs = 0;
    if (row->pause_duration_secs > 0) t.pause_len_secs = row->pause_duration_secs;
    t.pauses_used = row->pauses_used;
    t.paused = true;
    t.paused_at = pause_start;
  });
  // The pause's own row, left open by the exit, goes on; a new one only when there is none.
  const std::optional<int64_t> pause_row = app.state<Storage>().with([&](Storage& db) -> std::optional<int64_t> {
    if (auto open = open_pause_row(db, row->id)) return open;
    auto opened = db.open_break_event(row->id, "pause");
    return opened ? std::optional<int64_t>(opened.value()) : std::nullopt;
  });
  app.state<Tracker>().with([&](Tracker& t) { t.pause_event_id = pause_row; });
  log_ts("Restored sleep-paused session on launch ({}s elapsed) - paused, awaiting resume", row->paused_elapsed_secs);
  return true;
}

void end_expired_pause(Pass& pass) {
  App& app = pass.app;
  struct Seen {
    std::optional<int64_t> lasted;
    int64_t length = 0;
  };
  const Seen seen = app.state<Tracker>().with([](Tracker& t) {
    Seen s;
    if (t.paused && t.paused_at) s.lasted = secs_between(*t.paused_at, clock().now_local());
    s.length = t.pause_len_secs;
    return s;
  });
  if (!seen.lasted) return;
  if (*seen.lasted >= kAwayAfterSecs) {
    call_if_set(pass.routines.do_end_session, app, "away");
    PENDING_SLEEP_SECS.store(0);
    return;
  }
  if (*seen.lasted >= seen.length) end_manual_pause(app);
}

void register_pause_commands(Dispatcher& dispatcher) {
  dispatcher.add("pause_zuvra", [](CommandCall& c) {
    const Outcome paused = pause_zuvra(c.app, c.arg<uint64_t>("minutes"));
    reject_unless_saved(paused);
    return ordered_json(paused.is_done());
  });
  dispatcher.add("resume_zuvra", [](CommandCall& c) {
    reject_unless_saved(resume_zuvra(c.app));
    return ordered_json(nullptr);
  });
}

}  // namespace zuvra
