// Tray shortcuts and their toasts: Option-click pauses for five minutes, Control-click ends or starts a session,
// and a one-line toast near the top right of the primary screen confirms what happened for 1.5 s.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/app.h"
#include "storage/outcome.h"

namespace zuvra {

inline constexpr char kToastLabel[] = "toast";
inline constexpr std::chrono::milliseconds kToastLife{1500};

struct ToastGeometry {
  double x = 0, y = 0, width = 0, height = 0;  // logical points
  friend bool operator==(const ToastGeometry&, const ToastGeometry&) = default;
};

// Runs `close` on the main thread once a toast's time is up. The default waits on a thread of its own; tests
// provide one as a service to decide when the time is up.
struct ToastTimer {
  std::function<void(App&, std::function<void()> close)> start;
};

inline constexpr char kPausesUsedToast[] = "2 pauses already used";
// A shortcut whose change could not be written.
inline constexpr char kNotSavedToast[] = "Could not be saved";

// Acts on "break", "startend" or "offtoday" and confirms with a toast; any other text does nothing.
void handle_tray_shortcut(App& app, const std::string& text);

// The one way a shortcut's outcome reaches the screen: `done_text` when it was done, the not-saved toast when its
// write failed, and `refused_text` (none when empty) when it was refused.
void show_outcome_toast(App& app, const Outcome& outcome, const std::string& done_text,
                        const std::string& refused_text);

// Returns at once: the window is made on the main thread, and closed 1.5 s later.
void show_tray_toast(App& app, const std::string& text);

ToastGeometry toast_geometry(const App& app);

}  // namespace zuvra
