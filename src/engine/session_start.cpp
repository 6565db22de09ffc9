#include "engine/session_start.h"

#include <algorithm>

#include "base/log.h"
#include "base/time_text.h"
#include "detect/notices.h"
#include "engine/activity_key.h"
#include "engine/process_values.h"
#include "engine/routines.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// Off duty: an off-duty pause that has not run out, or quiet hours.
bool off_duty_now(App& app) {
  return app.state<AppSettings>().with([](const AppSettings& s) { return s.off_duty_at(clock().now_local()); });
}

}  // namespace

Outcome begin_session(App& app, const std::string& app_name, const std::string& display_name,
                   const std::optional<std::string>& url, std::optional<LocalTime> row_start, bool notify_start,
                   int64_t focus_minutes, std::optional<LocalTime> tracker_start, bool suppress_push) {
  // Claim the idle tracker first, so that two callers racing each other never create two rows.
  const bool claimed = app.state<Tracker>().with([](Tracker& t) {
    if (t.phase != TrackerPhase::Idle || t.starting) return false;
    t.starting = true;
    return true;
  });
  if (!claimed) {
    log_ts("Start skipped - a session is already running");
    return Outcome::refused();
  }

  const bool focus = app.state<AppSettings>().with([](const AppSettings& s) { return s.focus_mode; });
  const std::string start_text = to_rfc3339(row_start ? *row_start : clock().now_local());
  const DbResult<int64_t> row = app.state<Storage>().with([&](Storage& db) {
    return db.insert("INSERT INTO sessions (start_time, focus_mode) VALUES (?1, ?2)", start_text,
                     int64_t{focus ? 1 : 0});
  });
  if (!row) {
    // A session without its row would write its end nowhere. The arming window starts over, so a broken database
    // is tried again after another stretch of work and not on every pass.
    app.state<Tracker>().with([](Tracker& t) {
      t.starting = false;
      t.clear_arming();
    });
    log_ts("Session NOT started - its row could not be created: {}", row.error().message);
    return Outcome::not_saved("the session start", row.error());
  }
  const int64_t row_id = row.value();

  const std::string key = activity_key(app_name, display_name, url);
  const bool started = app.state<Tracker>().with([&](Tracker& t) {
    t.starting = false;
    if (t.phase != TrackerPhase::Idle) return false;
    t.start_session(app_name, row_id, tracker_start, key);
    return true;
  });
  if (!started) {
    app.state<Storage>().with([&](Storage& db) { (void)db.run("DELETE FROM sessions WHERE id=?1", row_id); });
    log_ts("Start skipped - a session is already running");
    return Outcome::refused();
  }

  if (notify_start) {
    notify(app, "Session started", fmt::format("{} min of focus detected.", std::max<int64_t>(focus_minutes, 1)));
  }
  if (const Routines* routines = routines_of(app)) {
    auto [mode, budget] = mode_and_budget(app);
    call_if_set(routines->publish, app, true, mode, static_cast<int64_t>(budget), suppress_push);
  }
  return Outcome::done();
}

namespace {

Outcome start_at(App& app, std::optional<LocalTime> start, bool suppress_push) {
  if (off_duty_now(app)) {
    log_ts("Start refused: off duty");
    return Outcome::refused();
  }
  if (app.state<Tracker>().with([](const Tracker& t) { return t.paused || t.break_lock; })) {
    log_ts("Start refused: paused or in a break lock");
    return Outcome::refused();
  }
  if (app.state<Tracker>().with([](const Tracker& t) { return t.phase != TrackerPhase::Idle; })) {
    return Outcome::refused();
  }

  struct Front {
    std::string app, display;
    std::optional<std::string> url;
  };
  const Front front = app.state<Tracker>().with([](const Tracker& t) {
    return Front{t.current_app, t.current_display, t.current_url};
  });
  // The arming window as it was, for a start that cannot be saved: that one changes nothing.
  struct Arming {
    Tracker::Time started, since;
    int64_t secs = 0;
    std::string trigger;
  };
  const Arming arming = app.state<Tracker>().with([](Tracker& t) {
    Arming a{t.arming_started, t.arming_since, t.arming_secs, t.trigger_app};
    t.clear_arming();
    return a;
  });

  if (start) {
    // A start time from elsewhere may be wrong: never in the future, never more than 12 hours back.
    const LocalTime now = clock().now_local();
    start = std::clamp(*start, add_secs(now, -kMaxAdoptedBackSecs), now);
  }
  if (Outcome begun = begin_session(app, front.app, front.display, front.url, start, false, 0, start, suppress_push);
      !begun.is_done()) {
    if (!begun.saved()) {
      app.state<Tracker>().with([&](Tracker& t) {
        if (t.phase != TrackerPhase::Idle || t.arming_started || t.arming_since) return;
        t.arming_started = arming.started;
        t.arming_since = arming.since;
        t.arming_secs = arming.secs;
        t.trigger_app = arming.trigger;
      });
    }
    return begun;
  }

  if (start) {
    app.state<Tracker>().with([](Tracker& t) { t.break_reminder_base = t.elapsed_secs(); });
    log_ts("Session started (adopted, backdated)");
  } else {
    log_ts("Session started (manual)");
  }
  return Outcome::done();
}

}  // namespace

Outcome start_session_at(App& app, std::optional<LocalTime> start) { return start_at(app, start, false); }

Outcome start_session_at_without_push(App& app, std::optional<LocalTime> start) {
  return start_at(app, start, true);
}

}  // namespace zuvra
