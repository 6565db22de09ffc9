// The routines that start-up, the exit, a second launch and the detection pass call but that live elsewhere: the
// steps of a pass that act on the session, the session's ends, the tray, the popup and the neighbours' threads.
// The application provides one Routines as a service, every member set: the program does not start with an empty
// one. Tests fill in only the members they use; the callers skip an empty one there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/desktop_sources.h"
#include "app/app.h"
#include "app/tray_visual.h"
#include "storage/outcome.h"

namespace zuvra {

struct Pass;
using PassStep = std::function<void(Pass&)>;

// The live-session publish that waits for its answer (the close-out's last word to the phone).
struct PublishRequest {
  bool active = false;
  std::string response_mode;
  uint64_t budget_minutes = 1;
  std::string time_limit_secs;  // the request's time limit as text ("3" at exit)
};

struct Routines {
  // Steps of a detection pass, in pass order; each runs with no shared lock held.
  PassStep session_ceiling;         // the 12-hour ceiling; gated passes too
  PassStep end_expired_break_lock;  // only when the enforced break ran at the start of the pass
  PassStep end_expired_pause;       // only when a pause ran at the start of the pass
  PassStep break_reminder;
  PassStep resume_from_auto_break;
  PassStep capture_tab;             // the tab and "fg-changed"
  PassStep classify_activity;       // the active session's verdict and sample window
  PassStep follow_drift;            // drift counters, the drift end and the end prompt
  PassStep earn_session_passes;
  PassStep count_activity_key;      // key changes, the count report, the last work address
  PassStep decide_distraction;      // allows, block-page markers, expiries, re-park
  PassStep distraction_events;      // events, grace periods, time per key
  PassStep arming_sample;
  PassStep arming_check;
  PassStep tray_and_dot;
  PassStep sleep_accounting;        // every fifth pass: sleep, screen-off, finishing or auto-close

  // Moves a site or application (kind "site" or "app") into the user's work or distraction list (verdict), for
  // the whole site or one page (scope "site", "page", or none for the site), and updates the live session.
  std::function<void(App&, std::string_view kind, std::string_view value, std::string_view verdict,
                     std::optional<std::string> scope, std::string_view source)>
      apply_reclassify;

  // Ends of a session: what each came to (not saved: the session goes on, and the end said so in the log).
  std::function<Outcome(App&, std::string_view reason)> do_end_session;
  std::function<Outcome(App&, LocalTime away_since)> do_end_after_long_away;
  std::function<void(App&, int64_t credit_secs)> end_break_lock;  // the enforced break, ended early
  std::function<void(App&, const PublishRequest&)> publish_inner;
  // The companion phone: the live-session publish (returns at once; `suppress_push` holds the phone notice back),
  // and the notices that wait for their request.
  std::function<void(App&, bool active, const std::string& response_mode, int64_t budget_minutes, bool suppress_push)>
      publish;
  std::function<void(App&, uint64_t pause_minutes)> notify_phone_paused;
  std::function<void(App&)> notify_phone_end_prompt;
  std::function<void(App&, const std::string& response_mode, int64_t budget_minutes)> notify_phone_mode_change;
  // The end prompt answered: true ends the session ("drifting"), false is "still working".
  std::function<void(App&, bool end)> resolve_end_prompt;
  std::function<void(App&)> refresh_end_model;
  std::function<bool(App&)> restore_paused_session;  // true when a paused session was restored
  std::function<void(App&)> recover_suspended_apps;

  // The tray and the popup (main thread unless said).
  std::function<std::optional<std::string>(App&)> build_tray;  // the error when the icon cannot be made
  std::function<void(App&)> install_popup_moved_handler;
  std::function<void(App&)> start_hover_monitor;
  std::function<void(App&)> show_popup_at_anchor;  // at the last anchor, else the default point
  std::function<void(App&)> toggle_popup_default;
  std::function<void(App&, const std::string& shortcut)> handle_tray_shortcut;
  std::function<void(App&, TrayVisual)> set_tray_visual;

  // Bodies of the long-lived threads and of the launch token refresh.
  std::function<void(App&, DesktopSources)> detection_loop;
  std::function<void(App&)> distraction_pulse_loop;
  std::function<void(App&)> break_lock_watchdog;
  std::function<void(App&)> phone_sync_loop;
  std::function<void(App&)> refresh_session_on_launch;
};

// Calls f(member, its name) for every member of the routines, in declaration order.
template <class R, class F>
void for_each_routine(R& r, F&& f) {
  f(r.session_ceiling, "session_ceiling");
  f(r.end_expired_break_lock, "end_expired_break_lock");
  f(r.end_expired_pause, "end_expired_pause");
  f(r.break_reminder, "break_reminder");
  f(r.resume_from_auto_break, "resume_from_auto_break");
  f(r.capture_tab, "capture_tab");
  f(r.classify_activity, "classify_activity");
  f(r.follow_drift, "follow_drift");
  f(r.earn_session_passes, "earn_session_passes");
  f(r.count_activity_key, "count_activity_key");
  f(r.decide_distraction, "decide_distraction");
  f(r.distraction_events, "distraction_events");
  f(r.arming_sample, "arming_sample");
  f(r.arming_check, "arming_check");
  f(r.tray_and_dot, "tray_and_dot");
  f(r.sleep_accounting, "sleep_accounting");
  f(r.apply_reclassify, "apply_reclassify");
  f(r.do_end_session, "do_end_session");
  f(r.do_end_after_long_away, "do_end_after_long_away");
  f(r.end_break_lock, "end_break_lock");
  f(r.publish_inner, "publish_inner");
  f(r.publish, "publish");
  f(r.notify_phone_paused, "notify_phone_paused");
  f(r.notify_phone_end_prompt, "notify_phone_end_prompt");
  f(r.notify_phone_mode_change, "notify_phone_mode_change");
  f(r.resolve_end_prompt, "resolve_end_prompt");
  f(r.refresh_end_model, "refresh_end_model");
  f(r.restore_paused_session, "restore_paused_session");
  f(r.recover_suspended_apps, "recover_suspended_apps");
  f(r.build_tray, "build_tray");
  f(r.install_popup_moved_handler, "install_popup_moved_handler");
  f(r.start_hover_monitor, "start_hover_monitor");
  f(r.show_popup_at_anchor, "show_popup_at_anchor");
  f(r.toggle_popup_default, "toggle_popup_default");
  f(r.handle_tray_shortcut, "handle_tray_shortcut");
  f(r.set_tray_visual, "set_tray_visual");
  f(r.detection_loop, "detection_loop");
  f(r.distraction_pulse_loop, "distraction_pulse_loop");
  f(r.break_lock_watchdog, "break_lock_watchdog");
  f(r.phone_sync_loop, "phone_sync_loop");
  f(r.refresh_session_on_launch, "refresh_session_on_launch");
}

// The names of the routines left empty, in declaration order (start-up refuses to go on with any).
std::vector<std::string_view> unset_routines(const Routines& routines);

// The application's routines; none in a program or test that provides no Routines.
inline const Routines* routines_of(const App& app) { return app.try_service<Routines>(); }

// Calls the routine when it is there.
template <class F, class... Args>
void call_if_set(const F& routine, Args&&... args) {
  if (routine) routine(std::forward<Args>(args)...);
}

}  // namespace zuvra
