// The menu-bar highlight (a small click-through window around the tray icon that the tour points at) and the hover
// monitor, which tells the popup's page when the pointer enters or leaves the visible popup.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/wakeup.h"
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

// What the monitor waits for before it reads the pointer: the popup shown, with its page listening for the cursor
// events (nobody else does). The places that show or hide the popup, and the bridge when the popup's page joins or
// leaves the event stream, say so here; in between the monitor sleeps. The program provides one as a service.
class HoverWatch {
 public:
  // The popup's page is (or no longer is) connected to the event stream. Wakes the monitor.
  void set_page_listening(bool listening) {
    page_listening_.store(listening);
    wakeup.wake();
  }
  bool page_listening() const { return page_listening_.load(); }

  // How many times the monitor has gone to sleep (its state reset) for want of a shown popup with a listening page.
  uint64_t naps() const { return naps_.load(); }
  void count_nap() { ++naps_; }

  Wakeup wakeup;

 private:
  std::atomic<bool> page_listening_{false};
  std::atomic<uint64_t> naps_{0};
};

// Wakes the monitor after the popup was shown or hidden; nothing when the program has no watch.
void wake_hover_monitor(App& app);

// The monitor: while the popup is shown and its page listens, a poll every 50 ms; otherwise (the state reset, as
// for a hidden popup) asleep until the watch is woken. Returns once the watch's wakeup is stopped.
void hover_monitor_loop(App& app, PointerSource& pointer, HoverWatch& watch);

// Starts the monitor on a thread nobody waits for, with its own pointer source (a provided PointerSource service,
// else the X11 pointer; no display: no monitor) and the HoverWatch service (provided here when missing).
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
