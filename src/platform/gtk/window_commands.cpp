// The shell's window commands: records kept under the lock, applied on the main thread.
#include "platform/gtk/shell_impl.h"

#include "platform/screen_math.h"

namespace zuvra {

// The answer comes from a copy that record() takes under the lock. make_native sets has_view and
// destroy_native clears it, so a hidden window still counts until its keep timer has run out.
bool GtkShell::has_web_view(std::string_view label) const {
  const auto w = impl_->record(label);
  return w && w->has_view;
}

std::optional<std::string> GtkShell::window_url(std::string_view label) const {
  const auto w = impl_->record(label);
  if (!w) return std::nullopt;
  return w->url;
}

// The id is 0 until make_native has realized an X11 window, and 0 again after destroy_native;
// callers get nullopt instead of that 0.
std::optional<unsigned long> GtkShell::native_window_id(std::string_view label) const {
  const auto w = impl_->record(label);
  if (!w || w->xid == 0) return std::nullopt;
  return w->xid;
}

// Enters the record at once and returns false for a label already in use. The GTK window is made
// by apply_visibility, so a window created invisible has none until it is shown.
bool GtkShell::create_window(const WindowOptions& options) {
  std::string label = options.label;
  {
    std::unique_lock<std::mutex> l(impl_->mutex);
    if (impl_->windows.count(label) != 0) return false;
    WindowRecord w;
    w.options = options;
    auto resolve = impl_->page_address;
    if (resolve) {
      // The mutex is not recursive: a resolver that asked the shell about a window while it was
      // held would block on itself.
      l.unlock();
      w.url = resolve(label, options.page);
      l.lock();
      // Another thread may have taken the label while the lock was free. emplace would then keep
      // the other record, and this call would still report success.
      if (impl_->windows.count(label) != 0) return false;
    } else {
      w.url = options.page;
    }
    const auto primary = impl_->primary_locked();
    const InitialFrame frame = initial_frame(options, primary);
    w.position = frame.position;
    w.size = frame.size;
    w.visible = options.visible;
    w.takes_focus = options.focusable;
    impl_->windows.emplace(label, std::move(w));
  }
  // Handed over after the lock is released, because apply_visibility takes the same mutex. It
  // reads the record afresh, so it applies the state of that moment and does nothing for a window
  // closed meanwhile.
  if (options.visible) impl_->on_main([impl = impl_.get(), label] { impl->apply_visibility(label); });
  return true;
}

bool GtkShell::has_window(std::string_view label) const { return impl_->record(label).has_value(); }

bool GtkShell::show_window(std::string_view label) {
  if (!impl_->update(label, [](WindowRecord& w, const std::string&) { w.visible = true; })) return false;
  impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->apply_visibility(l); });
  return true;
}

// The native window is hidden, not destroyed: apply_visibility starts the keep timer, and
// on_keep_expired destroys the view if the record is still invisible or gone by then.
bool GtkShell::hide_window(std::string_view label) {
  if (!impl_->update(label, [](WindowRecord& w, const std::string&) { w.visible = false; })) return false;
  impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->apply_visibility(l); });
  return true;
}

bool GtkShell::close_window(std::string_view label) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    // With the record gone the label is unknown to every query at once, while the GTK window lives
    // on until destroy_native runs on the main thread.
    impl_->windows.erase(it);
  }
  impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->destroy_native(l); });
  return true;
}

bool GtkShell::center_window(std::string_view label) {
  const bool found = impl_->update(label, [impl = impl_.get()](WindowRecord& w, const std::string& l) {
    // The callback runs inside update's lock, so it may use the _locked helpers but not record or
    // update, which would lock again. With no monitor found the position stays, and the call still
    // returns true.
    if (const auto m = impl->monitor_of_locked(w)) impl->place_locked(w, l, centred_on(*m, w.size));
  });
  if (found) impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->apply_frame(l); });
  return found;
}

bool GtkShell::move_window(std::string_view label, PhysicalPoint position) {
  const bool found = impl_->update(
      label, [impl = impl_.get(), position](WindowRecord& w, const std::string& l) { impl->place_locked(w, l, position); });
  if (found) impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->apply_frame(l); });
  return found;
}

bool GtkShell::resize_window(std::string_view label, PhysicalSize size) {
  const bool found = impl_->update(label, [size](WindowRecord& w, const std::string&) {
    w.size = size;
    // Starts the settling time, so that a late configure event still carrying the old size is
    // dropped by on_configure and does not overwrite this one.
    Impl::mark_placed(w);
  });
  if (found) impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->apply_frame(l); });
  return found;
}

// Size and position change in one update, so no reader sees the new size with the old position,
// and a single apply_frame brings both to the window.
bool GtkShell::set_window_frame(std::string_view label, PhysicalPoint position, PhysicalSize size) {
  const bool found = impl_->update(label, [impl = impl_.get(), position, size](WindowRecord& w, const std::string& l) {
    w.size = size;
    impl->place_locked(w, l, position);
  });
  if (found) impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->apply_frame(l); });
  return found;
}

// True means that the record exists. The drag itself begins on the main thread, and is dropped
// there if the window has no native side or the seat has no pointer.
bool GtkShell::start_dragging(std::string_view label) {
  if (!has_window(label)) return false;
  impl_->on_main([impl = impl_.get(), l = std::string(label)] {
    auto it = impl->natives.find(l);
    if (it == impl->natives.end() || it->second.window == nullptr) return;
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // From here the user moves the window: its configure events are the truth again.
    impl->update(l, [&it](WindowRecord& w, const std::string&) {
      // Clearing the time ends the settling wait. on_configure compares window_at_press with later
      // positions to tell a mere press from a drag.
      w.placed_at = {};
      it->second.window_at_press = w.position;
    });
    // press_in_place measures from this spot and allows 2 pixels on each axis: after a press at x
    // 100, a pointer at 102 is still in place and one at 103 is dragging.
    it->second.press_at = std::pair{x, y};
    gtk_window_begin_move_drag(GTK_WINDOW(it->second.window), 1, x, y, GDK_CURRENT_TIME);
  });
  return true;
}

bool GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  if (!impl_->update(label, [ignore](WindowRecord& w, const std::string&) { w.ignore_cursor_events = ignore; })) {
    return false;
  }
  // Without a native window there is nothing to do here: make_native applies the recorded value
  // when it makes one.
  impl_->on_main([impl = impl_.get(), l = std::string(label), ignore] {
    auto it = impl->natives.find(l);
    if (it != impl->natives.end() && it->second.window != nullptr) impl->apply_input_shape(it->second.window, ignore);
  });
  return true;
}

std::optional<bool> GtkShell::set_always_on_top(std::string_view label, bool on_top) {
  std::optional<bool> before;
  // update skips the callback for an unknown label, so an empty `before` means that there is no
  // such window. The new value goes into the options, where make_native finds it for a window made
  // later.
  impl_->update(label, [&](WindowRecord& w, const std::string&) {
    before = w.options.always_on_top;
    w.options.always_on_top = on_top;
  });
  if (!before) return std::nullopt;
  impl_->on_main([impl = impl_.get(), l = std::string(label), on_top] {
    auto it = impl->natives.find(l);
    if (it != impl->natives.end() && it->second.window != nullptr) {
      gtk_window_set_keep_above(GTK_WINDOW(it->second.window), on_top);
    }
  });
  return before;
}

bool GtkShell::set_window_look(std::string_view label, const WindowLook& look) {
  // Recorded only: the desktop offers no blurred material; the page draws its own rounded, translucent panel on
  // the window's clear background.
  impl_->update(label, [&](WindowRecord& w, const std::string&) { w.look = look; });
  return false;
}

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [label, _] : impl_->windows) out.push_back(label);
  return out;
}

// This is the visibility asked for, not whether the window is mapped yet; on_delete clears it too
// when the user closes a closable window.
std::optional<bool> GtkShell::window_visible(std::string_view label) const {
  const auto w = impl_->record(label);
  if (!w) return std::nullopt;
  return w->visible;
}

std::optional<double> GtkShell::window_scale(std::string_view label) const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  // scale_locked needs the mutex held, hence the lookup in place and not a copy from record().
  return impl_->scale_locked(it->second);
}

// The recorded place in physical pixels: what the program last asked for, or where on_configure
// last saw the user put the window.
std::optional<PhysicalPoint> GtkShell::window_position(std::string_view label) const {
  const auto w = impl_->record(label);
  if (!w) return std::nullopt;
  return w->position;
}

std::optional<PhysicalSize> GtkShell::window_size(std::string_view label) const {
  const auto w = impl_->record(label);
  if (!w) return std::nullopt;
  return w->size;
}

void GtkShell::on_window_moved(std::string_view label, std::function<void(PhysicalPoint)> handler) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  // Kept by label apart from the record, so it can be set before the window exists and
  // close_window leaves it in place. A second handler for the label replaces the first.
  impl_->moved_handlers[std::string(label)] = std::move(handler);
}

}  // namespace zuvra
