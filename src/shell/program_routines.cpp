/*
 * Gathers the engine, shell, phone and account functions into one table of callables, so that its
 * users call through the table's members. Where a function's signature already fits, it is
 * assigned as it is; small lambdas adapt the others by converting arguments, dropping a result or
 * binding shared state. The program's run function builds the table once at launch, shares it with
 * its event callbacks and provides it to the app. The phone loop's entry depends on that last
 * step, since it looks the table up again in the app when it is called.
 */
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

#include "account/refresh.h"
#include "detect/break_recovery.h"
#include "engine/arming.h"
#include "engine/capture.h"
#include "engine/detection_loop.h"
#include "engine/drift.h"
#include "engine/distraction_decision.h"
#include "engine/distraction_events.h"
#include "engine/end_model.h"
#include "engine/enforced_break.h"
#include "engine/limits.h"
#include "engine/pause.h"
#include "engine/reclassify.h"
#include "engine/session_end.h"
#include "engine/session_start.h"
#include "engine/sleep_accounting.h"
#include "phone/publish.h"
#include "phone/push.h"
#include "phone/requests.h"
#include "phone/sync_loop.h"
#include "shell/hover.h"
#include "shell/popup_place.h"
#include "shell/run.h"
#include "shell/toast.h"
#include "shell/tray_icon.h"

namespace zuvra {

namespace {

// What the phone sync loop may do to the session here.
SessionControl phone_session_control(const Routines& r) {
  SessionControl c;
  // The flag selects a function here instead of being passed on: true takes the variant without a
  // push. Ending a session below works the same way.
  c.start_session_at = [](App& app, LocalTime start, bool suppress_push) {
    return suppress_push ? start_session_at_without_push(app, start) : start_session_at(app, start);
  };
  c.end_session = [](App& app, std::string_view ended_by, bool suppress_push) {
    return suppress_push ? do_end_session_without_push(app, ended_by) : do_end_session(app, ended_by);
  };
  // Captures a copy of the routine, not the reference r, so the control stays valid after the
  // table it was built from is gone.
  c.still_working = [resolve = r.resolve_end_prompt](App& app) { call_if_set(resolve, app, false); };
  return c;
}

}  // namespace

// Each call makes a new table with its own distraction memory, while copies of one table share
// theirs.
Routines program_routines() {
  Routines r;
  // The distraction steps share what they remember between passes (the loop thread's alone).
  auto memory = std::make_shared<DistractionMemory>();
  r.earn_session_passes = earn_session_passes;
  r.count_activity_key = count_activity_key;
  // Both lambdas own the same memory, which lives as long as either does. Nothing here locks it,
  // so the two steps must stay on one thread.
  r.decide_distraction = [memory](Pass& pass) { decide_distraction(pass, *memory); };
  r.distraction_events = [memory](Pass& pass) { distraction_events(pass, *memory); };
  r.session_ceiling = session_ceiling;
  r.end_expired_pause = end_expired_pause;
  r.break_reminder = break_reminder;
  r.resume_from_auto_break = resume_from_auto_break;
  r.tray_and_dot = tray_and_dot;
  r.sleep_accounting = sleep_accounting;
  r.restore_paused_session = restore_paused_session;
  r.do_end_session = do_end_session;
  r.resolve_end_prompt = resolve_end_prompt;
  r.do_end_after_long_away = do_end_after_long_away;
  r.end_break_lock = end_break_lock;
  r.end_expired_break_lock = end_expired_break_lock;
  r.recover_suspended_apps = recover_suspended_apps;
  r.break_lock_watchdog = [](App& app) { break_lock_watchdog(app); };
  r.apply_reclassify = [](App& app, std::string_view kind, std::string_view value, std::string_view verdict,
                          std::optional<std::string> scope, std::string_view source) {
    (void)apply_reclassify(app, kind, value, verdict, scope, source);  // a list not stored is logged
  };
  r.capture_tab = capture_tab;
  r.classify_activity = classify_activity;
  r.follow_drift = follow_drift;
  r.arming_sample = arming_sample;
  r.arming_check = arming_check;
  r.refresh_end_model = refresh_end_model;
  r.build_tray = build_tray;
  r.set_tray_visual = [](App& app, TrayVisual visual) { set_tray_visual(app, visual); };
  // Unlike toggle_popup_default, this never hides a popup that is already visible, so a second
  // launch can rely on it to show one.
  r.show_popup_at_anchor = [](App& app) {
    const auto [x, y] = default_or_last_anchor(app);
    show_popup_at(app, x, y);
  };
  r.toggle_popup_default = toggle_popup_default;
  r.install_popup_moved_handler = install_popup_moved_handler;
  r.handle_tray_shortcut = handle_tray_shortcut;
  r.start_hover_monitor = start_hover_monitor;
  r.distraction_pulse_loop = distraction_pulse_loop;
  r.refresh_session_on_launch = refresh_session_on_launch;
  r.detection_loop = [](App& app, DesktopSources sources) { detection_loop(app, std::move(sources)); };
  r.publish = [](App& app, bool active, const std::string& mode, int64_t budget, bool suppress_push) {
    publish(app, active, mode, budget, suppress_push);
  };
  r.publish_inner = [](App& app, const PublishRequest& request) {
    PublishOptions o;
    o.active = request.active;
    o.mode = request.response_mode;
    o.budget_minutes = static_cast<int64_t>(request.budget_minutes);
    int secs = 0;
    const auto& t = request.time_limit_secs;
    // Reads the leading digits: "8" and "8s" both give 8. Empty text, "0", a negative number or
    // one too large for an int keeps the default limit of PublishOptions.
    if (std::from_chars(t.data(), t.data() + t.size(), secs).ec == std::errc() && secs > 0) o.time_limit_secs = secs;
    // The exit waits for the end and its notice, and for no more than that: a slower publish still ahead of it on
    // the line is left to finish on its own.
    const std::chrono::seconds wait(o.time_limit_secs + kPhoneRequestSecs);
    // The options are moved away here, so the wait had to be computed from them beforehand.
    publish_inner(app, std::move(o), wait);
  };
  r.notify_phone_paused = [](App& app, uint64_t minutes) { notify_phone_paused(app, static_cast<int64_t>(minutes)); };
  r.notify_phone_end_prompt = notify_phone_end_prompt;
  r.notify_phone_mode_change = notify_phone_mode_change;
  // Looks the table up at call time because r is a local that a captured reference would outlive;
  // the app must have been given its Routines before this runs.
  r.phone_sync_loop = [](App& app) { phone_sync_loop(app, phone_session_control(app.service<Routines>())); };
  return r;
}

}  // namespace zuvra
