// The last steps of a detection pass: the tray visual and its status dot (every pass, unless the pulse loop owns
// the icon); and every fifth pass the sleep accounting, the automatic break (sleep, screen off) and the end of a
// drifting session or the automatic close of a distraction that is due.
#pragma once

#include <string_view>

#include "app/app.h"
#include "app/tray_visual.h"

namespace zuvra {

struct Pass;

// What the tray shows now, from the settings (quiet hours, an off-duty pause) and then the tracker. Takes the
// settings and tracker locks one after the other.
TrayVisual base_tray_visual(const App& app);

// The status dot of a visual: "g" active, "a" break due, "p" paused, "off" off duty, "" otherwise.
std::string_view status_dot(TrayVisual::Kind kind);

// Posts the visual to the tray on the main thread.
void post_tray_visual(App& app, const TrayVisual& visual);

// Steps of the pass.
void tray_and_dot(Pass& pass);
void sleep_accounting(Pass& pass);

}  // namespace zuvra
