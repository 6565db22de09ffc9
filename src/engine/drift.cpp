/*
 * Once a pass, adds this pass's drift to the tracker's counters, copies what matters from the
 * tracker, the settings and the process-wide values into one struct, and lets a pure function
 * choose between nothing, a prompt and a silent end. The choice takes no lock and touches no
 * state, so its rules can be followed from the inputs alone. Acting on it comes last, after the
 * tracker and settings calls have returned.
 */
#include "engine/drift.h"

#include <algorithm>

#include "app/events.h"
#include "base/log.h"
#include "detect/notices.h"
#include "engine/capture.h"
#include "engine/allows.h"
#include "engine/end_model.h"
#include "engine/limits.h"
#include "engine/process_values.h"
#include "session/settings.h"

namespace zuvra {

namespace {

// A streak this long is evidence of drifting.
constexpr int64_t kStreakEvidenceSecs = 300;
// A phone report of drifting counts as a streak while it is at most this old.
constexpr int64_t kPhoneDriftFreshSecs = 900;

// Counted drift suffices alone; otherwise the longer of streak and fresh phone report must reach
// 300 s. A 600 s old report counts as a 600 s streak, a 1000 s old one is ignored.
bool has_evidence(const DriftInputs& in) {
  if (in.drift > 0) return true;
  int64_t streak = in.streak;
  if (in.phone && *in.phone <= kPhoneDriftFreshSecs) streak = std::max(streak, *in.phone);
  return streak >= kStreakEvidenceSecs;
}

void show_prompt(Pass& pass, int64_t elapsed) {
  App& app = pass.app;
  const LocalTime now = clock().now_local();
  // Marks the prompt as up, which keeps later passes from asking again until resolve_end_prompt
  // clears it.
  app.state<Tracker>().with([&](Tracker& t) { t.end_prompt_at = now; });
  log_ts("Drifting after {} min - asking if it is over", elapsed / 60);
  app.emit(events::kSessionEndPrompt, events::session_end_prompt(true));
  call_if_set(pass.routines.notify_phone_end_prompt, app);
  if (pass.routines.publish) {
    auto [mode, budget] = mode_and_budget(app);
    pass.routines.publish(app, true, mode, static_cast<int64_t>(budget), true);
  }
  app.post_to_main([&app] { show_panel_expanded(app); });
}

void end_silently(Pass& pass, int64_t elapsed) {
  log_ts("Drifting after {} min - ending the session", elapsed / 60);
  notify(pass.app, "Session ended", "You worked for " + human_span(elapsed) + ". Zuvra stopped when you did.");
  call_if_set(pass.routines.do_end_session, pass.app, "drifting");
}

}  // namespace

// With a prior of 3600 s, ask is 2700 and stop 5400: 3000 s prompts, 5400 s still falls in the
// asking band, and 5401 s ends silently if allowed, even with a prompt up.
DriftAction drift_action(const DriftInputs& in) {
  const DriftThresholds th = drift_thresholds(in.prior, in.ask_mins, in.stop_mins);
  if (!has_evidence(in)) return DriftAction::None;
  const bool unmuted = in.elapsed >= in.muted_until;
  if (in.elapsed <= th.stop) {
    return !in.shown && unmuted && in.elapsed >= th.ask ? DriftAction::ShowPrompt : DriftAction::None;
  }
  if (in.allowed) return unmuted ? DriftAction::EndSilently : DriftAction::None;
  return !in.shown && unmuted ? DriftAction::ShowPrompt : DriftAction::None;
}

void follow_drift(Pass& pass) {
  count_drift(pass);
  App& app = pass.app;
  const LocalTime now = pass.values.now;
  DriftInputs in;
  app.state<Tracker>().with([&](Tracker& t) {
    in.elapsed = t.elapsed_secs();
    in.muted_until = t.end_prompt_muted_until;
    in.shown = t.end_prompt_at.has_value();
    in.drift = std::max(t.drift_run_secs, t.drift_total_secs);
    in.streak = t.distraction_since ? span_secs(*t.distraction_since, now) : 0;
  });
  if (const int64_t since = PHONE_DRIFT_SINCE.load(); since != 0) in.phone = now.unix_secs() - since;
  app.state<AppSettings>().with([&](AppSettings& s) {
    in.ask_mins = s.end_ask_mins;
    in.stop_mins = s.end_stop_mins;
  });
  // The pass's drift is already counted by now; pending sleep seconds put off just the decision.
  if (PENDING_SLEEP_SECS.load() > 0) return;
  in.prior = SESSION_PRIOR_SECS.load();
  in.allowed = silent_end_allowed(app);

  switch (drift_action(in)) {
    case DriftAction::ShowPrompt:
      show_prompt(pass, in.elapsed);
      break;
    case DriftAction::EndSilently:
      end_silently(pass, in.elapsed);
      break;
    case DriftAction::None:
      break;
  }
}

}  // namespace zuvra
