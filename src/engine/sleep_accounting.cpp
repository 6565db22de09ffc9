/*
 * Books time lost to sleep, starts and ends automatic breaks, ends a session that has drifted,
 * closes a distraction that is due, and keeps the tray icon and its dot current. sleep_accounting
 * runs its three steps in a fixed order, and a session ended by the first skips the other two. The
 * steps share the tracker and PENDING_SLEEP_SECS, which holds a noticed sleep until it is booked.
 * Apart from the sleep break, they copy what they need out of one lock before taking the next.
 * tray_and_dot derives a picture from settings and tracker and compares it with the last one.
 */
#include "engine/sleep_accounting.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "app/events.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "detect/notices.h"
#include "detect/parking.h"
#include "engine/allows.h"
#include "engine/detection_loop.h"
#include "engine/distraction_events.h"
#include "engine/end_model.h"
#include "engine/ladder.h"
#include "engine/limits.h"
#include "engine/process_values.h"
#include "engine/routines.h"
#include "platform/window_closer.h"
#include "session/settings.h"
#include "session/tracker.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// Whole minutes, rounded up.
uint32_t minutes_up(int64_t secs) { return static_cast<uint32_t>((std::max<int64_t>(secs, 0) + 59) / 60); }

// An Arming visual carries its progress as the bits of a float in the integer `value`; this undoes
// the bit_cast in base_tray_visual.
float progress_of(uint32_t bits) { return std::bit_cast<float>(bits); }

// A new visual, or the same kind with another number: worth drawing again.
bool visual_changed(const TrayVisual& was, const TrayVisual& now) {
  if (was.kind != now.kind) return true;
  switch (now.kind) {
    // For Paused, `value` is the minutes left, so the icon is redrawn as the countdown moves to
    // another minute.
    case TrayVisual::Paused:
    case TrayVisual::OffDuty:
      return was.value != now.value;
    case TrayVisual::Arming: {
      const float a = progress_of(was.value), b = progress_of(now.value);
      // Progress is capped at 1.0, so past the target the fraction stands still and the minutes
      // alone still show a change. A NaN counts as changed.
      return std::isnan(a) || std::isnan(b) || a != b || was.minutes != now.minutes;
    }
    // For the other kinds the kind alone decides the picture, and that was compared above.
    default:
      return false;
  }
}

// The sleep the loop noticed: a "sleep" break backdated to where it began, or the session's end after an hour.
// True when the session ended (nothing more happens in the pass).
bool account_sleep(Pass& pass) {
  App& app = pass.app;
  const int64_t pending = PENDING_SLEEP_SECS.load();
  if (pending <= 0) return false;
  const auto [phase, session_id] =
      app.state<Tracker>().with([](Tracker& t) { return std::make_pair(t.phase, t.session_id); });
  // The sleep is taken to have ended just now: 900 pending seconds noticed at 14:15 put the start
  // of the gap at 14:00.
  const LocalTime gap_start = add_secs(clock().now_local(), -pending);

  // A distraction the sleep cut short ends where the sleep began: its row gets the length it really had, and a
  // distraction in front after the wake starts a row of its own.
  struct Cut {
    std::optional<int64_t> row;
    int64_t secs = 0;
  };
  // With a streak begun at 13:58, a gap from 14:00 and 30 s already counted, 120 s are credited
  // and the row is closed with 150 s. The row's id and length leave the tracker under its lock,
  // and storage is written after the lock is released.
  const Cut cut = app.state<Tracker>().with([&](Tracker& t) {
    Cut c;
    if (!t.distraction_since) return c;
    const int64_t credited = span_secs(*t.distraction_since, gap_start);
    t.distraction_secs += credited;
    t.distraction_since.reset();
    t.distraction_source.clear();
    log_ts("Slept {}s mid-distraction: credited {}s before the gap, discarded the rest", pending, credited);
    c.row = std::exchange(t.distraction_event_id, std::nullopt);
    // Without an open row there is nothing to close, so the credited seconds stay in
    // distraction_secs and count on if the distraction resumes.
    if (c.row) {
      c.secs = std::exchange(t.distraction_secs, 0);
      t.distraction_snoozed = false;
    }
    return c;
  });
  if (cut.row) {
    app.state<Storage>().with([&](Storage& db) { (void)db.close_distraction_event(*cut.row, cut.secs, "sleep"); });
  }

  // An idle tracker has no session to end, so even a long sleep falls through to the branch that
  // clears the arming window.
  if (phase != TrackerPhase::Idle && pending >= kLongAwaySecs) {
    // This path returns before the reset at the end of the function, so the sleep is cleared here;
    // otherwise the next pass would book it again.
    PENDING_SLEEP_SECS.store(0);
    call_if_set(pass.routines.do_end_after_long_away, app, gap_start);
    log_ts("Slept {}s (>=1h) - session ended, back to watching", pending);
    return true;
  }
  if (phase != TrackerPhase::Idle) {
    // The one place the loop takes the storage lock inside the tracker lock: the break row and the break begin
    // together.
    app.state<Tracker>().with([&](Tracker& t) {
      // The tracker lock was released since `phase` was read, so the phase is checked again before
      // a break begins.
      if (t.phase == TrackerPhase::Active) {
        std::optional<int64_t> row;
        if (session_id) {
          // Without a session id, or when the insert fails, the break still begins but has no row;
          // break_on_display then closes nothing in storage.
          row = app.state<Storage>().with([&](Storage& db) -> std::optional<int64_t> {
            auto opened = db.open_break_event(*session_id, "sleep");
            return opened ? std::optional<int64_t>(opened.value()) : std::nullopt;
          });
        }
        t.enter_break("sleep", gap_start);
        t.break_event_id = row;
      } else if (t.phase == TrackerPhase::OnBreak) {
        // A break already running keeps the earlier of the two starts: one begun at 14:00 stays
        // there for a gap from 14:10, and moves to 13:50 for a gap from 13:50.
        if (!t.break_started_at || gap_start < *t.break_started_at) t.break_started_at = gap_start;
      }
    });
  } else {
    // Work seen before the sleep does not count towards the next session; arming starts over.
    app.state<Tracker>().with([](Tracker& t) { t.clear_arming(); });
  }
  // Cleared after the break has begun, because a pending sleep holds back the break reminder in
  // the tray and in the status. Clearing it earlier could let slept time pass as work and raise
  // the reminder.
  PENDING_SLEEP_SECS.store(0);
  return false;
}

// An automatic break ends when the display is awake; a display asleep with no distraction running begins one.
void break_on_display(Pass& pass) {
  App& app = pass.app;
  const TrackerPhase phase = app.state<Tracker>().with([](Tracker& t) { return t.phase; });
  if (phase == TrackerPhase::OnBreak) {
    const bool asleep = display_asleep(pass.sources);
    // Start and row are copied before resume_from_break, since the length and the closing of the
    // row below refer to the break as it was.
    const auto [started, row] =
        app.state<Tracker>().with([](Tracker& t) { return std::make_pair(t.break_started_at, t.break_event_id); });
    const int64_t secs = started ? span_secs(*started, clock().now_local()) : 0;
    // An awake display is tested before the hour limit, so a break found over with the user back
    // resumes the session instead of ending it. A sleep break opened by account_sleep in this same
    // pass also ends here if the display is awake: a 600 s sleep leaves a row of about 600 s.
    if (!asleep) {
      app.state<Tracker>().with([](Tracker& t) { t.resume_from_break(); });
      PENDING_SLEEP_SECS.store(0);
      if (row) app.state<Storage>().with([&, row = *row](Storage& db) { (void)db.close_break_event(row, secs); });
    } else if (secs >= kLongAwaySecs) {
      // The absence began when the screen went off, not at the pass that noticed the hour.
      PENDING_SLEEP_SECS.store(0);
      // Reached with the display still asleep an hour or more into the break. Without a recorded
      // start the length counts as 0, so the limit is not met.
      call_if_set(pass.routines.do_end_after_long_away, app, started.value_or(clock().now_local()));
    }
    return;
  }
  if (phase != TrackerPhase::Active || !display_asleep(pass.sources)) return;
  struct Seen {
    bool streak = false;
    std::optional<int64_t> session_id;
    std::optional<int64_t> app_event_id;
    std::optional<LocalTime> app_event_started;
  };
  // The ids are copied out so that the tracker lock is free before storage is locked below.
  const Seen seen = app.state<Tracker>().with([](Tracker& t) {
    return Seen{t.distraction_since.has_value(), t.session_id, t.app_event_id, t.app_event_started};
  });
  // A running distraction keeps the screen-off break from starting; the later steps of the pass
  // deal with it.
  if (seen.streak) return;
  const std::optional<int64_t> row = app.state<Storage>().with([&](Storage& db) -> std::optional<int64_t> {
    // The usage row of the application in front ends with the screen, so the time in the break is
    // not added to it. Its id is dropped from the tracker below, which keeps it from being closed
    // a second time.
    if (seen.app_event_id && seen.app_event_started) {
      (void)db.close_app_event(*seen.app_event_id, span_secs(*seen.app_event_started, clock().now_local()));
    }
    if (!seen.session_id) return std::nullopt;
    auto opened = db.open_break_event(*seen.session_id, "screen-off");
    return opened ? std::optional<int64_t>(opened.value()) : std::nullopt;
  });
  app.state<Tracker>().with([&](Tracker& t) {
    t.app_event_id.reset();
    // No start time is handed over here, unlike the sleep break, which is backdated to the start
    // of its gap.
    t.enter_break("screen-off", std::nullopt);
    t.break_event_id = row;
  });
}

// What the auto-close needs to know of the distraction in front.
struct FrontDistraction {
  std::string key;
  // This snooze belongs to the key and runs until a set time; distraction_snoozed below is the
  // tracker's flag for the present distraction and feeds the ladder.
  bool snoozed = false;
  bool parked = false;
  int64_t secs = 0;
  bool distraction_snoozed = false;
  uint8_t gaming_level = 0;
  bool working_verdict = false;
  bool open = false;
  bool streak = false;
  std::string app;
  std::optional<std::string> url;
  std::optional<int64_t> event_id;
  std::optional<int64_t> session_id;
};

// Takes one snapshot under a single tracker lock, so the key, its snooze and the streak belong to
// the same moment. The caller decides from this copy after the lock is gone.
FrontDistraction read_front(Tracker& t) {
  const LocalTime now = clock().now_local();
  FrontDistraction f;
  f.key = current_key(t);
  const auto snooze = find_key(t.snoozed_until, f.key);
  f.snoozed = snooze != t.snoozed_until.end() && snooze->second > now;
  f.parked = has_key(t.parked_keys, f.key);
  f.secs = current_distraction_secs(t, now);
  f.distraction_snoozed = t.distraction_snoozed;
  f.gaming_level = t.gaming_level;
  f.working_verdict = t.working_verdict;
  f.open = t.distraction_open;
  f.streak = t.distraction_since.has_value();
  f.app = t.current_app;
  f.url = t.current_url;
  f.event_id = t.distraction_event_id;
  f.session_id = t.session_id;
  return f;
}

// The distraction is closed for the user: its tab parked or its application asked to quit.
void auto_close(App& app, const FrontDistraction& f, bool focus_mode) {
  // The length is measured afresh rather than taken from `f`, as time has passed since the
  // snapshot. This value goes to the drift total and to the distraction's row.
  const int64_t secs = app.state<Tracker>().with([](Tracker& t) {
    const int64_t s = current_distraction_secs(t, clock().now_local());
    if (s >= 1) t.drift_total_secs += s;
    return s;
  });
  if (f.url && f.session_id) app.state<Storage>().with([&](Storage& db) { (void)db.park_url(*f.session_id, *f.url); });
  struct Offers {
    std::optional<std::string> work_url;
    bool snooze = false;
    bool allow = false;
  };
  // The parked page offers a snooze or a temporary allow if that key has not used its one yet; in
  // focus mode it offers neither.
  const Offers offers = app.state<Tracker>().with([&](Tracker& t) {
    return Offers{t.last_work_url, !focus_mode && !has_key(t.snooze_used, f.key),
                  !focus_mode && !has_key(t.temp_allow_used, f.key)};
  });
  // Runs with no tracker or storage lock held, so other threads can go on while the tab is parked
  // or the application is asked to quit.
  const ParkOutcome outcome =
      close_distraction(f.app, f.url, offers.work_url, offers.snooze, offers.allow, app.try_service<WindowCloser>());
  if (outcome == ParkOutcome::AppQuit) notify_app_closed(app, f.app);
  if (outcome == ParkOutcome::CannotPark) notify_cannot_park(app, f.app);
  if (f.event_id) {
    const std::string_view resolved = outcome == ParkOutcome::CannotPark ? "unsupported_browser" : "auto_close";
    app.state<Storage>().with([&](Storage& db) { (void)db.close_distraction_event(*f.event_id, secs, resolved); });
  }
  app.state<Tracker>().with([&](Tracker& t) {
    t.distraction_event_id.reset();
    t.commit_distraction_streak();
    // Zeroed after the streak is committed, so the next distraction counts from 0 whatever the
    // commit left in the counter.
    t.distraction_secs = 0;
    t.distraction_snoozed = false;
    // A parked key is closed on return without waiting for stage 3, see finish_or_auto_close.
    // Where parking was impossible the key is left out, so a return has to climb the ladder again.
    if (outcome != ParkOutcome::CannotPark) t.parked_keys.insert(f.key);
  });
  emit_distraction_changed(app, false);
  log_ts("Distraction auto-resolved - {}", quoted_form(f.app));
}

// A distraction after long work reads as the end of the session; otherwise a distraction due on its ladder is
// closed.
void finish_or_auto_close(Pass& pass) {
  App& app = pass.app;
  const FrontDistraction f = app.state<Tracker>().with(read_front);
  // Asked before the auto-close, so when the work reads as finished the session ends and the
  // distraction in front is left open.
  if (finishing_now(app, f.streak, f.open)) {
    const int64_t worked = app.state<Tracker>().with([](Tracker& t) { return t.elapsed_secs(); });
    log_ts("Distraction after {} min of work - reading that as finished, ending", worked / 60);
    notify(app, "Session ended", fmt::format("You worked for {}. Zuvra stopped when you did.", human_span(worked)));
    call_if_set(pass.routines.do_end_session, app, "drifting");
    return;
  }
  if (!f.streak) return;
  const auto [mode, focus] =
      app.state<AppSettings>().with([](AppSettings& s) { return std::make_pair(s.response_mode, s.focus_mode); });
  const bool working = app.state<Tracker>().with([](Tracker& t) { return t.working_verdict; });
  const int stage =
      ladder_stage(f.secs, ladder_for(mode, focus, f.gaming_level, working), f.distraction_snoozed, focus);
  // Closing needs an open distraction whose key is not snoozed, and then either a key parked
  // before or stage 3 of the ladder.
  if (f.open && !f.snoozed && (f.parked || stage == 3)) auto_close(app, f, focus);
}

}  // namespace

// The first match wins: quiet hours, an off-duty pause, a paused tracker, then the phase. An
// automatic break shows as Idle.
TrayVisual base_tray_visual(const App& app) {
  struct FromSettings {
    bool quiet = false;
    uint32_t off_minutes = 0;
    bool focus = false;
    uint64_t arm_minutes = 0;
    int64_t break_interval = 0;
  };
  const FromSettings s = app.state<AppSettings>().with([](AppSettings& st) {
    const LocalTime now = clock().now_local();
    FromSettings f;
    // Rounding up keeps the pause visible to its last second: 61 s left give 2 minutes and 1 s
    // gives 1. A value of 0 therefore stands for no pause.
    if (const auto until = st.off_duty_until(now)) f.off_minutes = minutes_up(secs_between(now, *until));
    f.focus = st.focus_mode;
    f.arm_minutes = st.arm_minutes;
    f.break_interval = static_cast<int64_t>(st.break_minutes) * 60;
    f.quiet = st.in_quiet_hours(now);
    return f;
  });
  if (s.quiet) return {TrayVisual::OffDuty, 0, 0};
  if (s.off_minutes > 0) return {TrayVisual::Paused, s.off_minutes, 0};
  return app.state<Tracker>().with([&](Tracker& t) -> TrayVisual {
    const LocalTime now = clock().now_local();
    if (t.paused) {
      const uint32_t left = t.paused_at ? minutes_up(t.pause_len_secs - secs_between(*t.paused_at, now)) : 0;
      return {TrayVisual::Paused, left, 0};
    }
    if (t.phase == TrackerPhase::Active) {
      // While a sleep is not yet booked, the slept time may still look like work, so the reminder
      // waits.
      if (PENDING_SLEEP_SECS.load() <= 0 && t.break_due(s.break_interval)) return {TrayVisual::BreakDue, 0, 0};
      return {s.focus ? TrayVisual::ActiveFocus : TrayVisual::Active, 0, 0};
    }
    if (t.phase == TrackerPhase::Idle) {
      const int64_t armed = t.arming_secs + (t.arming_since ? span_secs(*t.arming_since, now) : 0);
      if (armed == 0) return {TrayVisual::Idle, 0, 0};
      // With an arming time of 10 minutes and 150 s armed, the fraction is 150 / 600 = 0.25 and
      // the minutes are 2. A setting of 0 becomes a target of 1 s, which avoids a division by
      // zero.
      const int64_t target = s.arm_minutes == 0 ? 1 : static_cast<int64_t>(s.arm_minutes) * 60;
      const float fraction = std::min(static_cast<float>(armed) / static_cast<float>(target), 1.0F);
      return {TrayVisual::Arming, std::bit_cast<uint32_t>(fraction), static_cast<uint32_t>(armed / 60)};
    }
    return {TrayVisual::Idle, 0, 0};
  });
}

std::string_view status_dot(TrayVisual::Kind kind) {
  switch (kind) {
    case TrayVisual::Active:
    case TrayVisual::ActiveFocus:
      return "g";
    case TrayVisual::BreakDue:
      return "a";
    case TrayVisual::Paused:
      return "p";
    case TrayVisual::OffDuty:
      return "off";
    default:
      return "";
  }
}

void post_tray_visual(App& app, const TrayVisual& visual) {
  const Routines* r = routines_of(app);
  if (r == nullptr || !r->set_tray_visual) return;
  // The call runs later on the main thread, so the routine and the visual are copied into it.
  // `app` is held by reference and has to outlive the queued call.
  app.post_to_main([&app, set = r->set_tray_visual, visual] { set(app, visual); });
}

void tray_and_dot(Pass& pass) {
  const TrayVisual visual = base_tray_visual(pass.app);
  const bool pulse_owns = PULSE_OWNS.load();
  // While the pulse owns the icon, last_visual stays as it was. The first pass after it lets go
  // draws even an unchanged visual, because the icon may still show the pulse's last frame.
  if (!pulse_owns && (visual_changed(pass.loop.last_visual, visual) || pass.loop.pulse_was_owner)) {
    pass.loop.last_visual = visual;
    const std::string_view dot = status_dot(visual.kind);
    // Several visuals share a dot, such as Active and ActiveFocus, so a redraw need not send an
    // event.
    if (dot != pass.loop.last_dot) {
      emit_quietly(pass.app, events::kDotChanged, events::dot_changed(dot));
      pass.loop.last_dot = std::string(dot);
    }
    if (pass.routines.set_tray_visual) {
      pass.app.post_to_main([&app = pass.app, set = pass.routines.set_tray_visual, visual] { set(app, visual); });
    }
  }
  // Updated on each pass, after the test above, which needs the owner of the previous pass.
  pass.loop.pulse_was_owner = pulse_owns;
}

// The sleep is booked first, so that the break it opens can be ended by the display check in the
// same pass. The distraction is judged last, on a tracker already corrected for the gap.
void sleep_accounting(Pass& pass) {
  if (account_sleep(pass)) return;
  break_on_display(pass);
  finish_or_auto_close(pass);
}

}  // namespace zuvra
