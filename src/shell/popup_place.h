// Where the popup goes: hanging from an anchor point (a tray click, the stored anchor, or the default point under
// the tray icons), extending left or right and down or up by the point's place on its monitor; kept attached to
// its anchor edge while the page resizes it; re-anchored when the user drags it.
#pragma once

#include <cstdint>
#include <utility>

#include "app/app.h"
#include "app/dispatcher.h"
#include "platform/shell.h"

namespace zuvra {

inline constexpr char kPopupLabel[] = "popup";

// Shows the popup hanging from (x, y) and stores the anchor; emits "anchor-changed" with whether it opens upward.
// A point inside the tray icon's rectangle (where the tray gives one) hangs it from the icon's edge; (0, 0), a click
// whose place the tray did not tell, from the stored or default anchor.
void show_popup_at(App& app, double x, double y);

// The popup's top-left for a w x h popup at the anchor, kept inside the work area of the anchor's monitor (or at
// non-negative coordinates when no monitor holds it).
PhysicalPoint compute_target_pos(const Shell& shell, bool right, bool bottom, uint32_t w, uint32_t h, double x,
                                 double y);

// The stored anchor, else a point 80 pixels left of the primary monitor's right edge and 12 below its top (12 above
// its bottom when a panel takes more room at the bottom than at the top), else (0, 0).
std::pair<double, double> default_or_last_anchor(App& app);

// Hides a visible popup, else shows it at the stored or default anchor.
void toggle_popup_default(App& app);

// Sizes in logical points, clamped to 24..600 wide and 24..900 tall; the anchor edge stays where it is.
void resize_to_size(Shell& shell, double x, double y, bool right, bool bottom, double width, double height);
// The collapsed popup (the pill) in logical points: 160 wide, 28 tall (32 where the page adds a margin).
inline constexpr double kPillWidth = 160;
inline constexpr double kPillMaxHeight = 32;
// Whether a size the page asks for is the pill's: the popup then takes no keyboard focus.
bool is_pill_size(double width, double height);
void resize_and_place(Shell& shell, bool bottom, double anchor_y, double height);

// The popup's moved handler: tells a drag from a resize by the size and moves the anchor with a drag.
void on_popup_moved(App& app, PhysicalPoint position);
void install_popup_moved_handler(App& app);

// The commands set_panel_size (which also makes the popup focusable unless it is the pill) and resize_popup.
void register_popup_commands(Dispatcher& dispatcher);

}  // namespace zuvra
