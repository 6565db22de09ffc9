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
#include "shell/run.h"

namespace zuvra {

namespace {

constexpr char kTrayId[] = "zuvra-tray";
constexpr uint32_t kTrayPixels = 32;

// The icon in its place, blank until the tray's images are drawn.
std::optional<std::string> place_tray_icon(App& app) {
  if (app.shell().has_tray(kTrayId)) return std::nullopt;
  TrayOptions tray;
  tray.id = kTrayId;
  tray.image = TrayImage{kTrayPixels, kTrayPixels, std::vector<uint8_t>(kTrayPixels * kTrayPixels * 4, 0)};
  tray.template_image = true;
  if (!app.shell().create_tray(std::move(tray))) return std::string("the shell has no tray");
  return std::nullopt;
}

void show_popup(App& app) {
  app.shell().show_window("popup");
  app.shell().focus_window("popup");
}

void toggle_popup(App& app) {
  if (app.shell().window_visible("popup").value_or(false)) {
    app.shell().hide_window("popup");
  } else {
    show_popup(app);
  }
}

}  // namespace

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
  r.build_tray = place_tray_icon;
  r.show_popup_at_anchor = show_popup;
  r.toggle_popup_default = toggle_popup;
  r.refresh_session_on_launch = refresh_session_on_launch;
  r.detection_loop = [](App& app, DesktopSources sources) { detection_loop(app, std::move(sources)); };
  return r;
}

}  // namespace zuvra
