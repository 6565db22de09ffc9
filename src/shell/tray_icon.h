// The tray icon: its images, drawn at run time into 32 x 32 RGBA buffers, its tooltips, and its clicks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/tray_visual.h"
#include "engine/pulse.h"
#include "platform/shell.h"

namespace zuvra {

inline constexpr char kTrayId[] = "zuvra-tray";
inline constexpr uint32_t kIconPixels = 32;

// The image of a kind; `value` is the visual's value read as a float (the arming progress).
TrayImage make_icon(TrayVisual::Kind kind, float value);
// The distraction pulse: a disc in red (urgent) or orange with the peak alpha `level`.
TrayImage pulse_icon(uint8_t level, bool urgent);

// The tooltip of a visual; none for the kinds that have none.
std::optional<std::string> tray_tooltip(const TrayVisual& visual);
// Kinds 1 to 3 are shown in their own colours; the others are template images (only their alpha counts).
bool is_template_kind(TrayVisual::Kind kind);

// Creates the icon with the idle image; the shell's error when it cannot.
std::optional<std::string> build_tray(App& app);
// Main thread. Nothing when the icon is missing; each step's failure is ignored.
void set_tray_visual(App& app, const TrayVisual& visual);
void set_tray_pulse(App& app, uint8_t level, bool urgent, const std::optional<std::string>& tooltip);

// A released click on the icon: Option (Alt) sends the shortcut "break", Control "startend", otherwise the popup is
// toggled at the click point, whichever button (or tray activation) it was.
void on_tray_click(App& app, const TrayClick& click);

// The pulse thread's body: a tick every 90 ms while there is something to show, its drawing posted to the main
// thread; asleep on the program's PulseWatch otherwise. Never returns.
void distraction_pulse_loop(App& app);
// The same loop on a given watch; returns once the watch's wakeup is stopped.
void run_pulse_loop(App& app, PulseWatch& watch);

}  // namespace zuvra
