#include "engine/detection_loop.h"

#include <chrono>
#include <thread>
#include <utility>

#include "account/account_state.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "base/time_text.h"
#include "engine/process_values.h"
#include "engine/pulse.h"
#include "engine/status_watch.h"
#include "session/settings.h"
#include "storage/storage.h"

namespace zuvra {

namespace {

// A pass stands for at least one second and at most five.
int64_t credit_of(int64_t dt) {
  if (dt < 2) return 1;
  if (dt >= 5) return 5;
  return dt;
}

// The off-duty pause ends when its time has come, or at once when its time cannot be read.
void expire_off_duty(App& app, const LocalTime& now) {
  const bool ended = app.state<AppSettings>().with([&](AppSettings& s) {
    if (s.off_until.empty() || s.off_duty_until(now)) return false;
    s.off_until.clear();
    return true;
  });
  if (!ended) return;
  const DbStatus stored = app.state<Storage>().with([](Storage& db) { return db.set_setting("off_until", ""); });
  if (!stored) log_ts("Setting off_until not saved: {}", stored.error().message);
  log_ts("Off-duty window ended - back to watching");
}

bool is_off_duty(App& app, const LocalTime& now) {
  return app.state<AppSettings>().with([&](const AppSettings& s) { return s.off_duty_at(now); });
}

// Going off duty ends the session; one the machine slept through ends where the sleep began.
void end_session_off_duty(App& app, const Routines& routines, const LocalTime& now) {
  struct Seen {
    bool exists = false;
    bool active_unpaused = false;
  };
  const Seen seen = app.state<Tracker>().with([](Tracker& t) {
    return Seen{t.phase != TrackerPhase::Idle || t.paused, t.phase == TrackerPhase::Active && !t.paused};
  });
  if (!seen.exists) return;
  const int64_t pending = PENDING_SLEEP_SECS.load();
  if (seen.active_unpaused && pending >= 1) {
    call_if_set(routines.do_end_after_long_away, app, add_secs(now, -pending));
  } else {
    call_if_set(routines.do_end_session, app, "off-duty");
  }
  PENDING_SLEEP_SECS.store(0);
}

// A session never outlives its sign-in: with nobody signed in it ends as a sign-out ends it.
void end_session_signed_out(App& app, const Routines& routines) {
  if (app.state<Tracker>().with([](Tracker& t) { return t.phase != TrackerPhase::Idle || t.paused; })) {
    call_if_set(routines.do_end_session, app, "sign-out");
  }
}

TrackerPhase phase_of(App& app) {
  return app.state<Tracker>().with([](Tracker& t) { return t.phase; });
}

void step(const PassStep& s, Pass& pass) {
  if (s) s(pass);
}

}  // namespace

const UserLists& lists_of(Pass& pass) {
  if (pass.values.lists == nullptr) pass.values.lists = &refresh_user_lists(pass.app, pass.loop.lists);
  return *pass.values.lists;
}

LoopState new_loop_state() {
  LoopState loop;
  loop.last_pass_at = clock().now_local();
  return loop;
}

void detection_pass(App& app, const Routines& routines, DesktopSources& sources, LoopState& loop) {
  // Count the pass; the token is refreshed every half hour of passes.
  loop.pass_count += 1;
  if (loop.pass_count % kRefreshEveryPasses == 0 && routines.refresh_session_on_launch) {
    spawn_thread([&app, refresh = routines.refresh_session_on_launch] { refresh(app); });
  }

  // The pass's time, the seconds it stands for, and a gap long enough to have been sleep.
  PassValues v;
  v.now = clock().now_local();
  v.dt = secs_between(loop.last_pass_at, v.now);
  loop.last_pass_at = v.now;
  v.credit = credit_of(v.dt);
  if (v.dt >= kSleepGapSecs) {
    const int64_t gap = v.dt - 1;
    if (app.state<Tracker>().with([](Tracker& t) { return t.paused; })) {
      log_ts("Gap~{}s during pause - not counted as sleep", gap);
    } else {
      log_ts("Sleep detected - gap~{}s", gap);
      PENDING_SLEEP_SECS.store(PENDING_SLEEP_SECS.load() + gap);
    }
  }

  // What is in front.
  v.fg = foreground_info_full(*sources.foreground);
  v.is_self = v.fg.app.size() == 5 && iequals_ascii(v.fg.app, "zuvra");

  app.state<Tracker>().with([&](Tracker& t) {
    v.paused_at_start = t.paused;
    v.locked_at_start = t.break_lock;
  });
  v.signed_in = app.state<AccountState>().with([](AccountState& a) { return a.signed_in; });
  if (!v.signed_in) end_session_signed_out(app, routines);
  v.ai_enabled = app.state<AppSettings>().with([](AppSettings& s) { return s.ai_classification != false; });

  // Off duty, and the gate.
  expire_off_duty(app, v.now);
  v.off_duty = is_off_duty(app, v.now);
  if (v.off_duty) end_session_off_duty(app, routines, v.now);
  const bool onboarded =
      !v.off_duty && v.signed_in && app.state<AppSettings>().with([](AppSettings& s) { return s.onboarding_complete; });
  v.gated = v.off_duty || !v.signed_in || !onboarded;
  if (v.gated) {
    app.state<Tracker>().with([](Tracker& t) { t.clear_arming(); });
  }

  Pass pass{app, routines, sources, loop, v};

  // Limits that hold whatever the gate says.
  step(routines.session_ceiling, pass);
  if (v.locked_at_start) step(routines.end_expired_break_lock, pass);
  if (v.paused_at_start) step(routines.end_expired_pause, pass);
  step(routines.break_reminder, pass);

  v.skip_rest = v.gated || v.paused_at_start || v.locked_at_start;
  if (!v.skip_rest) {
    step(routines.resume_from_auto_break, pass);
    if (!v.is_self && !v.fg.app.empty()) {
      step(routines.capture_tab, pass);
      if (phase_of(app) == TrackerPhase::Active) {
        step(routines.classify_activity, pass);
        if (phase_of(app) != TrackerPhase::Idle) {
          step(routines.follow_drift, pass);
        } else {
          loop.session_passes.clear();
        }
        step(routines.earn_session_passes, pass);
        step(routines.count_activity_key, pass);
        step(routines.decide_distraction, pass);
        step(routines.distraction_events, pass);
      }
      if (phase_of(app) == TrackerPhase::Idle) step(routines.arming_sample, pass);
    }
    step(routines.arming_check, pass);
  }

  step(routines.tray_and_dot, pass);
  if (loop.pass_count % 5 == 0 && !v.skip_rest) step(routines.sleep_accounting, pass);
}

void detection_loop(App& app, DesktopSources sources) {
  const Routines& routines = app.service<Routines>();
  LoopState loop = new_loop_state();
  name_this_thread("zuvra-detect");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    detection_pass(app, routines, sources, loop);
    wake_pulse_when_wanted(app);
    tell_pages_status(app);
  }
}

}  // namespace zuvra
