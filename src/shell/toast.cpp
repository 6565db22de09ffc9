/*
 * Carries out tray shortcuts and confirms them with a short-lived overlay window. The shortcut's
 * text and the tracker's current phase choose an engine action, whose Outcome decides which text,
 * if any, is shown. Window work is posted to the main thread, where a new toast replaces the one
 * on screen and its closing is scheduled.
 */
#include "shell/toast.h"

#include <thread>
#include <utility>

#include "app/dispatcher.h"
#include "base/clock.h"
#include "base/threads.h"
#include "base/time_text.h"
#include "engine/pause.h"
#include "engine/session_end.h"
#include "engine/session_start.h"
#include "session/shared_states.h"
#include "shell/app_config.h"
#include "shell/popup_place.h"

namespace zuvra {

namespace {

// Copies the phase out, so the tracker's lock is not held while the caller goes on to pause, start
// or end a session.
TrackerPhase phase_now(App& app) {
  return app.state<Tracker>().with([](Tracker& t) { return t.phase; });
}

bool off_duty_now(App& app) {
  const LocalTime now = clock().now_local();
  return app.state<AppSettings>().with([&](const AppSettings& s) { return s.off_duty_until(now).has_value(); });
}

// Only spaces are escaped, so "Session ended" becomes "Session%20ended"; the text must not contain
// characters with a meaning in a query, such as & or #.
std::string toast_page(const std::string& text) {
  std::string page = "index.html?mode=toast&msg=";
  for (char ch : text) {
    if (ch == ' ') {
      page += "%20";
    } else {
      page += ch;
    }
  }
  return page;
}

void close_toast_later(App& app) {
  // May be called from any thread, since the closing itself is posted to the main thread.
  auto close = [&app] { app.post_to_main([&app] { app.shell().close_window(kToastLabel); }); };
  if (const auto* timer = app.try_service<ToastTimer>(); timer != nullptr && timer->start) {
    timer->start(app, std::move(close));
    return;
  }
  spawn_thread([close = std::move(close)] {
    std::this_thread::sleep_for(kToastLife);
    close();
  });
}

}  // namespace

void show_outcome_toast(App& app, const Outcome& outcome, const std::string& done_text,
                        const std::string& refused_text) {
  if (outcome.is_done()) {
    show_tray_toast(app, done_text);
  } else if (!outcome.saved()) {
    show_tray_toast(app, kNotSavedToast);
  } else if (!refused_text.empty()) {
    // With an empty text a refusal stays silent, as when a session cannot be started.
    show_tray_toast(app, refused_text);
  }
}

void handle_tray_shortcut(App& app, const std::string& text) {
  const TrackerPhase phase = phase_now(app);
  if (text == "break") {
    // Outside an active phase this shortcut does nothing and shows no toast.
    if (phase == TrackerPhase::Active) {
      show_outcome_toast(app, pause_zuvra(app, 5), "Zuvra paused 5 min", kPausesUsedToast);
    }
  } else if (text == "startend") {
    if (phase != TrackerPhase::Idle) {
      show_outcome_toast(app, end_session(app), "Session ended", "");
    } else {
      show_outcome_toast(app, start_session_at(app, std::nullopt), "Session started", "");
    }
  } else if (text == "offtoday") {
    const bool paused = app.state<Tracker>().with([](Tracker& t) { return t.paused; });
    // Quiet hours count like a pause here, so the shortcut resumes from either and pauses only
    // when neither holds.
    if (paused || off_duty_now(app)) {
      show_outcome_toast(app, resume_zuvra(app), "Zuvra resumed", "");
    } else {
      show_outcome_toast(app, pause_zuvra(app, 15), "Zuvra paused 15 min", kPausesUsedToast);
    }
  }
}

ToastGeometry toast_geometry(const App& app) {
  const ToastGeometry fallback{900, 40, 190, 44};
  if (!app.shell().has_window(kPopupLabel)) return fallback;
  const auto m = app.shell().primary_monitor();
  if (!m) return fallback;
  const double s = m->scale > 0 ? m->scale : 1.0;
  // Converts pixels to points before placing. A monitor at 0,0 that is 2560 pixels wide at scale 2
  // gives x = 1280 - 206 = 1074 and y = 34, so the 190-point toast ends 16 points from the right
  // edge.
  return {(m->position.x + static_cast<double>(m->size.width)) / s - 206, m->position.y / s + 34, 190, 44};
}

void show_tray_toast(App& app, const std::string& text) {
  app.post_to_main([&app, text] {
    Shell& shell = app.shell();
    // The label must be free before the new window is made under it.
    if (shell.has_window(kToastLabel)) shell.close_window(kToastLabel);
    const ToastGeometry g = toast_geometry(app);
    WindowOptions w;
    w.label = kToastLabel;
    w.page = toast_page(text);
    w.title = "Zuvra";
    w.x = g.x;
    w.y = g.y;
    w.width = g.width;
    w.height = g.height;
    make_passive_overlay(w);
    shell.create_window(w);
    close_toast_later(app);
  });
}

}  // namespace zuvra
