/*
 * Reads the status after a pass and emits it only when its copy with zeroed counters differs from
 * the last one sent. The mutex is let go while the status is read, so the listening flag is
 * checked both before and after.
 */
#include "engine/status_watch.h"

#include "app/events.h"
#include "engine/limits.h"

namespace zuvra {

Status without_running_counters(Status s) {
  s.elapsed_secs = 0;
  s.arming_secs = 0;
  s.arming_pct = 0;
  s.arming_remaining_secs = 0;
  s.distraction_secs = 0;
  s.off_remaining_secs = 0;
  s.pause_remaining_secs = 0;
  s.break_lock_remaining_secs = 0;
  s.ended_remaining_secs = 0;
  s.live_top_apps.clear();
  for (TempAllowInfo& a : s.temp_allows) a.remaining_secs = 0;
  return s;
}

void StatusWatch::after_pass(App& app) {
  std::optional<bool> marketing;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (!listening_) return;
    marketing = marketing_prompt_shown_;
  }
  if (!marketing) {
    marketing = marketing_prompt_was_shown(app.state<Storage>());
    std::lock_guard<std::mutex> l(mutex_);
    marketing_prompt_shown_ = marketing;
  }
  Status now = get_status(app.state<Tracker>(), app.state<AppSettings>(), app.state<AccountState>(), *marketing);
  Status settled = without_running_counters(now);
  {
    std::lock_guard<std::mutex> l(mutex_);
    // An empty last_ equals no status, so the first reading after a reset goes out.
    if (!listening_ || last_ == settled) return;
    last_ = std::move(settled);
  }
  // Sends the full reading, clocks included; zeroing serves only the comparison.
  emit_quietly(app, events::kStatusChanged, ordered_json(now));
}

void tell_pages_status(App& app) {
  if (auto* watch = app.try_service<StatusWatch>()) watch->after_pass(app);
}

}  // namespace zuvra
