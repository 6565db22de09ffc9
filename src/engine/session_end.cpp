#include "engine/session_end.h"

#include <optional>

#include "app/events.h"
#include "base/log.h"
#include "base/time_text.h"
#include "detect/tab_restore.h"
#include "engine/process_values.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

constexpr std::string_view kEndSessionRow =
    "UPDATE sessions SET end_time=?1, duration_seconds=?2, ended_by=?3 WHERE id=?4";

}  // namespace

void do_end_session(App& app, std::string_view reason) {
  struct Seen {
    int64_t distraction_secs = 0;
    int64_t pause_secs = 0;
    std::optional<int64_t> session_id;
    int64_t secs = 0;
    std::optional<int64_t> break_event_id;
    int64_t break_secs = 0;
    std::optional<int64_t> distraction_event_id;
    std::optional<int64_t> pause_event_id;
  };
  const Seen seen = app.state<Tracker>().with([](Tracker& t) {
    const LocalTime now = clock().now_local();
    auto since = [&](const Tracker::Time& start) { return start ? span_secs(*start, now) : 0; };
    Seen s;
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
  const std::string end = to_rfc3339(clock().now_local());
  app.state<Storage>().with([&](Storage& db) {
    if (seen.break_event_id) (void)db.close_break_event(*seen.break_event_id, seen.break_secs);
    if (seen.pause_event_id) (void)db.close_break_event(*seen.pause_event_id, seen.pause_secs);
    if (seen.distraction_event_id) {
      (void)db.close_distraction_event(*seen.distraction_event_id, seen.distraction_secs, reason);
    }
    if (seen.session_id) (void)db.run(kEndSessionRow, end, seen.secs, reason, *seen.session_id);
  });
  app.state<Tracker>().with([&](Tracker& t) { t.end_session(reason); });
  restore_blocked_tabs();
  PHONE_DRIFT_SINCE.store(0);
  log_ts("Session ended by {}", reason);
}

void do_end_after_long_away(App& app, LocalTime away_since) {
  struct Seen {
    std::optional<std::pair<int64_t, int64_t>> closed_break;
    std::optional<int64_t> session_id;
    int64_t secs = 0;
  };
  const Seen seen = app.state<Tracker>().with([&](Tracker& t) {
    Seen s;
    s.closed_break = t.auto_pause(away_since);
    s.session_id = t.session_id;
    s.secs = t.elapsed_secs();
    return s;
  });
  app.state<Storage>().with([&](Storage& db) {
    if (seen.closed_break) (void)db.close_break_event(seen.closed_break->first, seen.closed_break->second);
    if (seen.session_id) (void)db.run(kEndSessionRow, to_rfc3339(away_since), seen.secs, "away", *seen.session_id);
  });
  app.state<Tracker>().with([](Tracker& t) { t.end_session("away"); });
  restore_blocked_tabs();
  // A distraction open when the user went away is gone with the session: the popup stops showing it at once.
  app.emit(events::kDistractionChanged, events::distraction_changed(false));
  log_ts("Away too long - session ended, back to watching");
}

}  // namespace zuvra
