// The keyboard focus: which window of the user's had it, and handing it back to that window.
#include "platform/gtk/shell_impl.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace zuvra {

// The root's _NET_ACTIVE_WINDOW now (0: none or unknown).
unsigned long GtkShell::Impl::active_window() {
  Display* dpy = xdisplay();
  if (dpy == nullptr) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long out = 0;
  // Xlib hands back format 32 items as an array of long, eight bytes each on 64-bit Linux, hence
  // the cast to unsigned long below. A root without the property still gives Success, but with
  // format 0 and count 0, so the result stays 0.
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    out = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return out;
}

bool GtkShell::Impl::ours(unsigned long xid) const {
  if (xid == 0) return false;
  for (const auto& [_, n] : natives) {
    GdkWindow* gw = n.window != nullptr ? gtk_widget_get_window(n.window) : nullptr;
    if (gw != nullptr && GDK_IS_X11_WINDOW(gw) && GDK_WINDOW_XID(gw) == xid) return true;
  }
  return false;
}

// An answer of 0 or a window of ours leaves the earlier note in place, so the user's last window
// is still known while ours has the focus.
void GtkShell::Impl::note_active_window() {
  const unsigned long active = active_window();
  if (active != 0 && !ours(active)) last_foreign_active = active;
}

// Either sign is enough: the root property is set by the window manager, while GTK follows its own
// focus events, so one can change before the other.
bool GtkShell::Impl::holds_focus(const Native& n) {
  GdkWindow* gw = n.window != nullptr ? gtk_widget_get_window(n.window) : nullptr;
  if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return false;
  return active_window() == GDK_WINDOW_XID(gw) || gtk_window_is_active(GTK_WINDOW(n.window));
}

// Hands the focus back to the user's window that had it before one of ours took it (asked of the window manager
// as a pager asks, which it honours).
void GtkShell::Impl::give_focus_back() {
  Display* dpy = xdisplay();
  if (dpy == nullptr || last_foreign_active == 0) return;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);  // the window may be gone
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = last_foreign_active;
  e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = CurrentTime;
  // The request goes to the root with the substructure masks because the window manager listens
  // there; the target window is named only inside the event.
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(dpy);
  gdk_x11_display_error_trap_pop_ignored(display);
}

// True means the label is known, not that the window got the focus: with no native window under
// it, the closure does nothing.
bool GtkShell::focus_window(std::string_view label) {
  if (!has_window(label)) return false;
  impl_->on_main([impl = impl_.get(), l = std::string(label)] {
    auto it = impl->natives.find(l);
    if (it != impl->natives.end() && it->second.window != nullptr) gtk_window_present(GTK_WINDOW(it->second.window));
  });
  return true;
}

bool GtkShell::set_window_focusable(std::string_view label, bool focusable) {
  if (!impl_->update(label, [focusable](WindowRecord& w, const std::string&) { w.takes_focus = focusable; })) {
    return false;
  }
  impl_->on_main([impl = impl_.get(), l = std::string(label), focusable] {
    auto it = impl->natives.find(l);
    if (it == impl->natives.end() || it->second.window == nullptr) return;
    gtk_window_set_accept_focus(GTK_WINDOW(it->second.window), focusable);
    // Refusing focus from now on does not take away focus already held, so it is handed back here.
    // If no window of the user's was noted, it stays.
    if (!focusable && Impl::holds_focus(it->second)) impl->give_focus_back();
  });
  return true;
}

}  // namespace zuvra
