// The menu-bar highlight (a small click-through window around the tray icon that the tour points at) and the hover
// monitor, which tells the popup's page when the pointer enters or leaves the visible popup.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "app/app.h"
#include "app/dispatcher.h"
#include "platform/pointer.h"

namespace zuvra {

inline constexpr char kHighlightLabel[] = "menubar-highlight";

// The hover thread's own state.
struct HoverState {
  bool inside = false;
  uint32_t outside_count = 0;
  double last_x = std::numeric_limits<double>::quiet_NaN();  // the popup's top-left at the last poll, logical
  double last_y = std::numeric_limits<double>::quiet_NaN();
};

// One poll: emits "cursor-in" when the pointer enters the visible popup, and "cursor-out" on the second poll in a
// row with the pointer outside a popup that did not move.
void hover_poll(App& app, HoverState& state, PointerSource& pointer);

// Starts the polling thread (every 50 ms) with its own pointer source; nobody waits for it.
void start_hover_monitor(App& app);

// The tray rectangle's centre in logical points.
struct LogicalPoint {
  double x = 0, y = 0;
};
LogicalPoint tray_icon_centre(double x, double y, double width, double height, double scale);

// The commands highlight_menubar_icon and clear_menubar_highlight.
void highlight_menubar_icon(App& app);
void clear_menubar_highlight(App& app);
void register_highlight_commands(Dispatcher& dispatcher);

}  // namespace zuvra
