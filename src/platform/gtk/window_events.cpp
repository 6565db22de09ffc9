// What the desktop tells of a window: moves, maps and close requests.
#include "platform/gtk/shell_impl.h"

#include <algorithm>
#include <cmath>

namespace zuvra {

namespace {

// Configure events that arrive this soon after the program placed a window may still describe an earlier place.
constexpr auto kPlacementSettle = std::chrono::milliseconds(300);

}  // namespace

// Whether a press that began a move of the window has left the pointer where it was (`held`: the button is still
// down). Once the pointer has left that spot the press is a drag, and is forgotten.
bool GtkShell::Impl::press_in_place(Native& n, bool& held) {
  held = false;
  if (!n.press_at) return false;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  if (pointer == nullptr || root == nullptr) return false;
  double x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(root, pointer, &x, &y, &mask);
  held = (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
  if (std::abs(x - n.press_at->first) > 2 || std::abs(y - n.press_at->second) > 2) {
    n.press_at.reset();
    return false;
  }
  return true;
}

gboolean GtkShell::Impl::on_replace(gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  if (auto it = ref->impl->natives.find(ref->label); it != ref->impl->natives.end()) it->second.replace_timer = 0;
  ref->impl->apply_frame(ref->label);
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::Impl::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  // An unmapped window's configure events are the program's own set-up, never a move by the user.
  if (!gtk_widget_get_mapped(widget)) return FALSE;
  auto* ref = static_cast<WindowRef*>(data);
  Impl* self = ref->impl;
  const int s = std::max(1, gtk_widget_get_scale_factor(widget));
  int x = event->x, y = event->y;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  const PhysicalPoint position{x * s, y * s};
  const PhysicalSize size{static_cast<uint32_t>(std::max(0, event->width * s)),
                          static_cast<uint32_t>(std::max(0, event->height * s))};
  // A press that began a move without moving the pointer: the window manager holds the window where the press found
  // it, even when the program placed it elsewhere meanwhile (a panel folding into the pill), and leaves it there
  // after the release. That is no move by the user: the program's place stands, and is asked for again. The window
  // still where the press found it is such a press too, though the pointer has left since (on a busy machine the
  // event comes after the pointer moved on).
  auto native = self->natives.find(ref->label);
  bool held = false;
  bool in_place = false;
  if (native != self->natives.end() && native->second.press_at) {
    const bool where_pressed = position == native->second.window_at_press;
    in_place = self->press_in_place(native->second, held) || where_pressed;
  }
  std::function<void(PhysicalPoint)> handler;
  {
    std::lock_guard<std::mutex> l(self->mutex);
    auto it = self->windows.find(ref->label);
    if (it == self->windows.end()) return FALSE;
    WindowRecord& w = it->second;
    if (in_place) {
      if (w.position != position && native->second.replace_timer == 0) {
        native->second.replace_timer =
            g_timeout_add_full(G_PRIORITY_DEFAULT, 100, &Impl::on_replace, new WindowRef{self, ref->label},
                               [](gpointer p) { delete static_cast<WindowRef*>(p); });
      }
      if (w.position == position && !held) native->second.press_at.reset();  // over, and where the program put it
      return FALSE;
    }
    if (w.placed_at == SteadyClock::time_point::max() || SteadyClock::now() - w.placed_at < kPlacementSettle) {
      return FALSE;
    }
    w.size = size;
    if (w.position == position) return FALSE;
    w.position = position;
    if (auto h = self->moved_handlers.find(ref->label); h != self->moved_handlers.end()) handler = h->second;
  }
  if (handler) handler(position);
  return FALSE;
}

// The window manager places a window as it maps it, which may come well after the show on a busy machine: the
// configure events of the next moments describe that placement, not a move by the user.
// Some window managers, when busy, put a newly mapped window somewhere of their own: once it is mapped it is moved
// again to where the record says.
gboolean GtkShell::Impl::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  ref->impl->update(ref->label, [](WindowRecord& r, const std::string&) { r.placed_at = SteadyClock::now(); });
  auto it = ref->impl->natives.find(ref->label);
  if (it != ref->impl->natives.end() && it->second.mapped_idle == 0) {
    it->second.mapped_idle =
        g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::on_mapped_idle, new WindowRef{ref->impl, ref->label},
                        [](gpointer p) { delete static_cast<WindowRef*>(p); });
  }
  return FALSE;
}

gboolean GtkShell::Impl::on_mapped_idle(gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  if (auto it = ref->impl->natives.find(ref->label); it != ref->impl->natives.end()) it->second.mapped_idle = 0;
  const auto w = ref->impl->record(ref->label);
  if (w && w->visible) ref->impl->apply_frame(ref->label);
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  bool closable = false;
  {
    std::lock_guard<std::mutex> l(ref->impl->mutex);
    auto it = ref->impl->windows.find(ref->label);
    closable = it != ref->impl->windows.end() && it->second.options.closable;
    if (closable) it->second.visible = false;
  }
  // Closing from the desktop hides the window: the program decides when its windows go.
  if (closable) ref->impl->apply_visibility(ref->label);
  return TRUE;
}

}  // namespace zuvra
