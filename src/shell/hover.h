// The menu-bar highlight (a small click-through window around the tray icon that the tour points at) and the hover
// monitor, which tells the popup's page when the pointer enters or leaves the visible popup.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/wakeup.h"
#include "platform/pointer.h"

namespace zuvra {

inline constexpr char kHighlightLabel[] = "menubar-highlight";

// The hover thread's own state.
struct HoverState {
  bool inside = false;  // the last "cursor-in" has not been followed by a "cursor-out" or a reset
  // While the pointer is out of a popup it was in: when "cursor-out" is due, and the popup's frame when the wait
  // began (a popup that moves or grows away from a still pointer starts the wait again).
  std::optional<std::chrono::steady_clock::time_point> out_due;
  std::optional<PhysicalPoint> out_position;
  std::optional<PhysicalSize> out_size;
};

// How long the pointer stays out of the popup before "cursor-out".
inline constexpr std::chrono::milliseconds kHoverLeaveDelay{100};

// One round at `now`, `pointer_in` being what the shell last reported of the pointer and the popup: emits
// "cursor-in" when the pointer is in the popup and was not, and "cursor-out" once it has been out of a popup that
// did not move or grow for kHoverLeaveDelay, unless `pointer` (when given) still finds it over the popup (the
// window manager grabbed it to drag the popup, say). Answers when the next round is due; nothing when only a
// crossing, a show or a hide can change anything.
std::optional<std::chrono::steady_clock::time_point> hover_step(App& app, HoverState& state, bool pointer_in,
                                                                PointerSource* pointer,
                                                                std::chrono::steady_clock::time_point now);

// What the monitor waits for: the popup shown, with its page listening for the cursor events (nobody else does),
// and the pointer crossing the popup's edge as the shell reports it. The places that show or hide the popup, the
// bridge when the popup's page joins or leaves the event stream, and the shell's crossing reports say so here; in
// between the monitor sleeps. The program provides one as a service.
class HoverWatch {
 public:
  // The popup's page is (or no longer is) connected to the event stream. Wakes the monitor.
  void set_page_listening(bool listening) {
    page_listening_.store(listening);
    wakeup.wake();
  }
  bool page_listening() const { return page_listening_.load(); }

  // The shell saw the pointer enter (true) or leave the popup. Wakes the monitor.
  void pointer_crossed(bool entered) {
    pointer_in_.store(entered);
    wakeup.wake();
  }
  bool pointer_in() const { return pointer_in_.load(); }

  // How many times the monitor has gone to sleep (its state reset) for want of a shown popup with a listening page.
  uint64_t naps() const { return naps_.load(); }
  void count_nap() { ++naps_; }

  Wakeup wakeup;

 private:
  std::atomic<bool> page_listening_{false};
  std::atomic<bool> pointer_in_{false};
  std::atomic<uint64_t> naps_{0};
};

// Wakes the monitor after the popup was shown or hidden; nothing when the program has no watch.
void wake_hover_monitor(App& app);

// The monitor: while the popup is shown and its page listens, a round each time the pointer crosses the popup's
// edge and when a "cursor-out" falls due; otherwise (the state reset, as for a hidden popup) asleep until the
// watch is woken. `pointer` may be null. Returns once the watch's wakeup is stopped.
void hover_monitor_loop(App& app, PointerSource* pointer, HoverWatch& watch);

// Starts the monitor on a thread nobody waits for when the provided PointerSource service reports the pointer
// crossing the popup's edge (the desktop shell's does; without one there is no popup to hover), with the HoverWatch
// service (provided here when missing) hearing the crossings.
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
