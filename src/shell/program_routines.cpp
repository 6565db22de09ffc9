#include <memory>
#include <utility>

#include "account/refresh.h"
#include "engine/arming.h"
#include "engine/capture.h"
#include "engine/detection_loop.h"
#include "engine/distraction_decision.h"
#include "engine/distraction_events.h"
#include "engine/end_model.h"
#include "engine/session_end.h"
#include "shell/hover.h"
#include "shell/popup_place.h"
#include "shell/run.h"
#include "shell/toast.h"
#include "shell/tray_icon.h"

namespace zuvra {

Routines program_routines() {
  Routines r;
  // The distraction steps share what they remember between passes (the loop thread's alone).
  auto memory = std::make_shared<DistractionMemory>();
  r.earn_session_passes = earn_session_passes;
  r.count_activity_key = count_activity_key;
  r.decide_distraction = [memory](Pass& pass) { decide_distraction(pass, *memory); };
  r.distraction_events = [memory](Pass& pass) { distraction_events(pass, *memory); };
  r.do_end_session = do_end_session;
  r.do_end_after_long_away = do_end_after_long_away;
  r.capture_tab = capture_tab;
  r.classify_activity = classify_activity;
  r.follow_drift = count_drift;  // the drift end and the end prompt are not built yet
  r.arming_sample = arming_sample;
  r.arming_check = arming_check;
  r.refresh_end_model = refresh_end_model;
  r.build_tray = build_tray;
  r.set_tray_visual = [](App& app, TrayVisual visual) { set_tray_visual(app, visual); };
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
  return r;
}

}  // namespace zuvra
