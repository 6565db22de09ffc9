// The pointer and the keyboard modifiers, as GDK sees them.
#include "platform/gtk/shell_impl.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

namespace zuvra {

Modifiers GtkShell::Impl::current_modifiers() const {
  Modifiers m;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return m;
  const guint state = gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(display));
  m.alt = (state & GDK_MOD1_MASK) != 0;
  m.control = (state & GDK_CONTROL_MASK) != 0;
  m.shift = (state & GDK_SHIFT_MASK) != 0;
  // Super may be reported as its own modifier or as Mod4, so either bit counts.
  m.super = (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
  return m;
}

std::optional<PointerPosition> GtkShell::Impl::pointer_now() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  // The position comes in logical pixels and is scaled by the monitor under it: (100, 50) at scale
  // 2 becomes (200, 100).
  const int s = screen != nullptr ? std::max(1, gdk_monitor_get_scale_factor(gdk_display_get_monitor_at_point(
                                                    display, x, y)))
                                  : 1;
  return PointerPosition{static_cast<double>(x) * s, static_cast<double>(y) * s};
}

namespace {

class GdkPointer : public PointerSource {
 public:
  explicit GdkPointer(GtkShell::Impl* impl) : impl_(impl) {}
  std::optional<PointerPosition> position() override {
    // Asked on the main thread it must answer directly: a task waited for there could not run
    // until the wait was over.
    if (impl_->on_main_thread()) return impl_->pointer_now();
    // The promise is shared because a wait that runs out returns before the task has run: a late
    // task still sets its value in live state, which nobody reads.
    auto answer = std::make_shared<std::promise<std::optional<PointerPosition>>>();
    auto future = answer->get_future();
    impl_->post([impl = impl_, answer] { answer->set_value(impl->pointer_now()); });
    // A task that post() drops, or that waits longer than 250 ms, ends as nullopt, so a stopped or
    // busy loop holds the caller no longer than that.
    if (future.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) return std::nullopt;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the loop ended first
    }
  }

 private:
  // Not owned: the source must not be used after its shell is gone.
  GtkShell::Impl* impl_;
};

}  // namespace

std::unique_ptr<PointerSource> GtkShell::pointer_source() { return std::make_unique<GdkPointer>(impl_.get()); }

}  // namespace zuvra
