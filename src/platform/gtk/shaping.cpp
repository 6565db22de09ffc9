// See-through windows without a compositor: cut to what their page draws.
#include "platform/gtk/shell_impl.h"

#include <memory>

namespace zuvra {

namespace {

// How often, and how many times, a shaped window's page is looked at after it loads or changes size: a union of a
// few looks holds what an animation draws at its largest.
constexpr guint kShapeEveryMs = 250;
constexpr int kShapeRounds = 8;

}  // namespace

bool GtkShell::Impl::composited(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  return screen != nullptr && gdk_screen_is_composited(screen);
}

// Without a compositor a see-through window would show black where its page is clear: it is cut to the pixels its
// page draws instead (the union of a few looks at the page, so that an animation keeps its room). Starts anew after
// a load or a change of size.
void GtkShell::Impl::shape_from_page(Native& n, const std::string& label) {
  if (!n.shaped || n.window == nullptr) return;
  if (n.shape != nullptr) {
    cairo_region_destroy(n.shape);
    n.shape = nullptr;
  }
  if (GdkWindow* gw = gtk_widget_get_window(n.window)) gdk_window_shape_combine_region(gw, nullptr, 0, 0);
  n.shape_rounds = 0;
  if (n.shape_timer == 0) {
    n.shape_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kShapeEveryMs, &Impl::on_shape_round,
                                       new WindowRef{this, label}, [](gpointer p) { delete static_cast<WindowRef*>(p); });
  }
}

gboolean GtkShell::Impl::on_shape_round(gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  auto it = ref->impl->natives.find(ref->label);
  if (it == ref->impl->natives.end()) return G_SOURCE_REMOVE;
  Native& n = it->second;
  if (n.view == nullptr || ++n.shape_rounds > kShapeRounds) {
    n.shape_timer = 0;
    return G_SOURCE_REMOVE;
  }
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(n.view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, n.snapshots, &Impl::on_snapshot,
                               new WindowRef{ref->impl, ref->label});
  return G_SOURCE_CONTINUE;
}

void GtkShell::Impl::on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WindowRef> ref(static_cast<WindowRef*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) {
    g_error_free(error);  // cancelled with its window, or nothing to look at yet
    return;
  }
  auto it = ref->impl->natives.find(ref->label);
  if (it != ref->impl->natives.end() && it->second.view == GTK_WIDGET(source) && it->second.window != nullptr) {
    Native& n = it->second;
    cairo_region_t* drawn = gdk_cairo_region_create_from_surface(surface);
    if (n.shape == nullptr) {
      n.shape = drawn;
    } else {
      cairo_region_union(n.shape, drawn);
      cairo_region_destroy(drawn);
    }
    GdkWindow* gw = gtk_widget_get_window(n.window);
    // Nothing drawn yet: the window stays whole until the page paints.
    if (gw != nullptr && !cairo_region_is_empty(n.shape)) gdk_window_shape_combine_region(gw, n.shape, 0, 0);
  }
  cairo_surface_destroy(surface);
}

void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* ref = static_cast<WindowRef*>(data);
  if (auto it = ref->impl->natives.find(ref->label); it != ref->impl->natives.end()) {
    ref->impl->shape_from_page(it->second, ref->label);
  }
}

}  // namespace zuvra
