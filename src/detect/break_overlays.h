// The overlays of an enforced break: one window a display that covers it and shows the time left. Main thread
// only.
#pragma once

#include "app/app.h"

namespace zuvra {

inline constexpr char kBreakOverlayPrefix[] = "break-overlay";
inline constexpr char kBreakOverlayPage[] = "index.html?mode=break-overlay";

// One window "break-overlay-<i>" on each display the popup sees, in logical points; without a popup or displays,
// one full-screen window "break-overlay-0". Windows that cannot be made are missing.
void open_break_overlays(App& app);

// The program's other windows stop floating above the user's windows while the overlays are up.

// Closes every window whose label begins with "break-overlay"; the windows lowered for the break float again.
void close_break_overlays(App& app);

}  // namespace zuvra
