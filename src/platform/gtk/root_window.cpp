// The root window's properties the shell follows: the active window and the work area.
#include "platform/gtk/shell_impl.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace zuvra {

Display* GtkShell::Impl::xdisplay() {
  GdkDisplay* d = gdk_display_get_default();
  return d != nullptr && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}

GdkFilterReturn GtkShell::Impl::on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const auto* e = static_cast<XEvent*>(xevent);
  if (e->type != PropertyNotify) return GDK_FILTER_CONTINUE;
  Display* dpy = e->xproperty.display;
  if (e->xproperty.atom == XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False)) {
    self->note_active_window();
  } else if (e->xproperty.atom == XInternAtom(dpy, "_NET_WORKAREA", False)) {
    self->refresh_monitors();  // a panel came, went or changed its strut
  }
  // The event is passed on even when it was handled above, since GDK must still see it.
  return GDK_FILTER_CONTINUE;
}

void GtkShell::Impl::watch_root() {
  GdkScreen* screen = gdk_screen_get_default();
  GdkWindow* root = screen != nullptr ? gdk_screen_get_root_window(screen) : nullptr;
  if (root == nullptr || xdisplay() == nullptr) return;
  // Added to the mask already in place: setting the one flag alone would end the events GDK itself
  // asked for on the root.
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, &Impl::on_root_event, this);
  // The filter tells only of later changes, so the window active now is noted once here.
  note_active_window();
}

void GtkShell::Impl::unwatch_root() {
  GdkScreen* screen = gdk_screen_get_default();
  GdkWindow* root = screen != nullptr ? gdk_screen_get_root_window(screen) : nullptr;
  // The same function and data as in watch_root() name the filter; when that returned early there
  // is none and the call does nothing. Without the removal a later event would reach a freed Impl.
  if (root != nullptr) gdk_window_remove_filter(root, &Impl::on_root_event, this);
}

}  // namespace zuvra
