// See-through windows without a compositor: cut to what their page draws.
#include "platform/gtk/shell_impl.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace zuvra {

namespace {

// After a load or a change of size the page is looked at once it has stopped drawing for a moment (an animation
// that brings in its new look ends first), and at the latest a while after the change (a page that never stops).
constexpr guint kShapeQuietMs = 150;
constexpr auto kShapeLatest = std::chrono::milliseconds(1500);

// Sets the window's shape on the X server itself: GDK keeps a toplevel's shape to itself until something else of
// the window changes, so the window kept its last shape (or none) until its next move or change of size.
void set_shape(GdkWindow* window, const cairo_region_t* region) {
  const int scale = gdk_window_get_scale_factor(window);
  std::vector<XRectangle> rects(static_cast<size_t>(cairo_region_num_rectangles(region)));
  for (size_t i = 0; i < rects.size(); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, static_cast<int>(i), &r);
    rects[i] = {static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                static_cast<unsigned short>(r.width * scale), static_cast<unsigned short>(r.height * scale)};
  }
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XShapeCombineRectangles(display, GDK_WINDOW_XID(window), ShapeBounding, 0, 0, rects.data(),
                          static_cast<int>(rects.size()), ShapeSet, Unsorted);
  XFlush(display);
}

}  // namespace

bool GtkShell::Impl::composited(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  return screen != nullptr && gdk_screen_is_composited(screen);
}

// Without a compositor a see-through window would show black where its page is clear: it is cut to the pixels its
// page draws instead, looked at once after each load or change of size, when the page has drawn it. Until then the
// window keeps the shape it has (none before the page's first look: the window stays whole until the page paints).
void GtkShell::Impl::shape_from_page(Native& n, const std::string& label) {
  if (!n.shaped || n.window == nullptr) return;
  if (!n.shape_due) {
    n.shape_due = true;
    n.shape_asked = SteadyClock::now();
  }
  shape_when_quiet(n, label);
}

void GtkShell::Impl::shape_when_quiet(Native& n, const std::string& label) {
  if (n.shape_timer != 0) g_source_remove(n.shape_timer);
  n.shape_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kShapeQuietMs, &Impl::on_shape_quiet,
                                     new WindowRef{this, label}, [](gpointer p) { delete static_cast<WindowRef*>(p); });
}

gboolean GtkShell::Impl::on_view_drawn(GtkWidget*, cairo_t*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  auto it = ref->impl->natives.find(ref->label);
  if (it == ref->impl->natives.end() || !it->second.shape_due) return FALSE;
  if (SteadyClock::now() - it->second.shape_asked < kShapeLatest) ref->impl->shape_when_quiet(it->second, ref->label);
  return FALSE;
}

gboolean GtkShell::Impl::on_shape_quiet(gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  auto it = ref->impl->natives.find(ref->label);
  if (it == ref->impl->natives.end()) return G_SOURCE_REMOVE;
  Native& n = it->second;
  n.shape_timer = 0;
  n.shape_due = false;
  if (n.view != nullptr) {
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(n.view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, n.snapshots, &Impl::on_snapshot,
                                 new WindowRef{ref->impl, ref->label});
  }
  return G_SOURCE_REMOVE;
}

void GtkShell::Impl::on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WindowRef> ref(static_cast<WindowRef*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error != nullptr) g_error_free(error);
  if (cancelled) return;  // with its window
  auto it = ref->impl->natives.find(ref->label);
  if (it == ref->impl->natives.end() || it->second.view != GTK_WIDGET(source) || it->second.window == nullptr) {
    if (surface != nullptr) cairo_surface_destroy(surface);
    return;
  }
  Native& n = it->second;
  cairo_region_t* drawn = surface != nullptr ? gdk_cairo_region_create_from_surface(surface) : nullptr;
  GdkWindow* gw = gtk_widget_get_window(n.window);
  if (drawn == nullptr || cairo_region_is_empty(drawn)) {
    // Nothing drawn yet (a busy machine: the page had not painted when it was looked at): the window keeps the
    // shape it has, and the page is looked at again once it draws.
    n.shape_due = true;
    n.shape_asked = SteadyClock::now();
  } else if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) {
    if (n.shape != nullptr) cairo_region_destroy(n.shape);
    n.shape = std::exchange(drawn, nullptr);
    set_shape(gw, n.shape);
  }
  if (drawn != nullptr) cairo_region_destroy(drawn);
  if (surface != nullptr) cairo_surface_destroy(surface);
}

void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* ref = static_cast<WindowRef*>(data);
  if (auto it = ref->impl->natives.find(ref->label); it != ref->impl->natives.end()) {
    ref->impl->shape_from_page(it->second, ref->label);
  }
}

}  // namespace zuvra
