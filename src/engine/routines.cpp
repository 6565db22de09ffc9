#include "engine/routines.h"

namespace zuvra {

std::vector<std::string_view> unset_routines(const Routines& r) {
  std::vector<std::string_view> unset;
  auto check = [&](const auto& slot, std::string_view name) {
    if (!slot) unset.push_back(name);
  };
  check(r.session_ceiling, "session_ceiling");
  check(r.end_expired_break_lock, "end_expired_break_lock");
  check(r.end_expired_pause, "end_expired_pause");
  check(r.break_reminder, "break_reminder");
  check(r.resume_from_auto_break, "resume_from_auto_break");
  check(r.capture_tab, "capture_tab");
  check(r.classify_activity, "classify_activity");
  check(r.follow_drift, "follow_drift");
  check(r.earn_session_passes, "earn_session_passes");
  check(r.count_activity_key, "count_activity_key");
  check(r.decide_distraction, "decide_distraction");
  check(r.distraction_events, "distraction_events");
  check(r.arming_sample, "arming_sample");
  check(r.arming_check, "arming_check");
  check(r.tray_and_dot, "tray_and_dot");
  check(r.sleep_accounting, "sleep_accounting");
  check(r.apply_reclassify, "apply_reclassify");
  check(r.do_end_session, "do_end_session");
  check(r.do_end_after_long_away, "do_end_after_long_away");
  check(r.end_break_lock, "end_break_lock");
  check(r.publish_inner, "publish_inner");
  check(r.publish, "publish");
  check(r.notify_phone_paused, "notify_phone_paused");
  check(r.notify_phone_end_prompt, "notify_phone_end_prompt");
  check(r.refresh_end_model, "refresh_end_model");
  check(r.restore_paused_session, "restore_paused_session");
  check(r.recover_suspended_apps, "recover_suspended_apps");
  check(r.build_tray, "build_tray");
  check(r.install_popup_moved_handler, "install_popup_moved_handler");
  check(r.start_hover_monitor, "start_hover_monitor");
  check(r.show_popup_at_anchor, "show_popup_at_anchor");
  check(r.toggle_popup_default, "toggle_popup_default");
  check(r.handle_tray_shortcut, "handle_tray_shortcut");
  check(r.set_tray_visual, "set_tray_visual");
  check(r.detection_loop, "detection_loop");
  check(r.distraction_pulse_loop, "distraction_pulse_loop");
  check(r.break_lock_watchdog, "break_lock_watchdog");
  check(r.phone_sync_loop, "phone_sync_loop");
  check(r.refresh_session_on_launch, "refresh_session_on_launch");
  return unset;
}

}  // namespace zuvra
