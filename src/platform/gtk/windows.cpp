// The native windows and their web views (main thread), kept in line with the records.
#include "platform/gtk/shell_impl.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

namespace zuvra {

// The program placed the window just now (a window still waiting for its map keeps waiting).
void GtkShell::Impl::mark_placed(WindowRecord& w) {
  if (w.placed_at != SteadyClock::time_point::max()) w.placed_at = SteadyClock::now();
}

// Changes a window's recorded position under the lock; queues its moved handler when the position changed.
void GtkShell::Impl::place_locked(WindowRecord& w, const std::string& label, PhysicalPoint position) {
  mark_placed(w);
  if (w.position == position) return;
  w.position = position;
  auto h = moved_handlers.find(label);
  if (h == moved_handlers.end()) return;
  post([handler = h->second, position] { handler(position); });
}

std::optional<WindowRecord> GtkShell::Impl::record(std::string_view label) const {
  std::lock_guard<std::mutex> l(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return std::nullopt;
  return it->second;
}

bool GtkShell::Impl::update(std::string_view label, const std::function<void(WindowRecord&, const std::string&)>& f) {
  std::lock_guard<std::mutex> l(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return false;
  f(it->second, it->first);
  return true;
}

void GtkShell::Impl::apply_input_shape(GtkWidget* window, bool ignore) {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (gw == nullptr) return;
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
}

// Makes the window and its web view (main thread).
Native& GtkShell::Impl::make_native(const std::string& label, const WindowRecord& w) {
  Native& n = natives[label];
  if (n.window != nullptr) return n;
  const WindowOptions& o = w.options;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
  // A window the user may not resize still takes every size the program gives it, smaller as well as larger: a
  // non-resizable GTK window follows its content's size request, which a web page that was larger can keep above
  // the size asked for (the popup stayed unfolded). So it stays resizable for GTK and the geometry hints fix its
  // size to the one asked for (apply_frame_native).
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window), o.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), o.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), o.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), w.takes_focus);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), w.takes_focus && o.focused);
  gtk_window_set_deletable(GTK_WINDOW(window), o.closable);
  if (!o.focusable) {
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  } else if (o.skip_taskbar) {
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  GdkScreen* screen = gtk_widget_get_screen(window);
  // See-through where a compositor blends it; without one an RGBA window shows black where it is clear, so it
  // keeps the plain visual and is cut to what its page draws.
  if (o.transparent && composited(window)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  } else if (o.transparent) {
    n.shaped = true;
    n.snapshots = g_cancellable_new();
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  WebKitUserContentManager* content =
      web_channel ? web_channel->content_for(label) : webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (web_channel) web_channel->watch(WEBKIT_WEB_VIEW(view), label);
  ++live_views;
  if (o.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  auto* ref = new WindowRef{this, label};
  g_object_set_data_full(G_OBJECT(window), "zuvra-window", ref, [](gpointer p) { delete static_cast<WindowRef*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), ref);
  g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_gone), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), ref);
  g_signal_connect(window, "map-event", G_CALLBACK(&Impl::on_map), ref);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), ref);
  gtk_widget_add_events(window, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(window, "enter-notify-event", G_CALLBACK(&Impl::on_crossing), ref);
  g_signal_connect(window, "leave-notify-event", G_CALLBACK(&Impl::on_crossing), ref);
  if (n.shaped) {
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), ref);
    g_signal_connect_after(view, "draw", G_CALLBACK(&Impl::on_view_drawn), ref);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), w.url.c_str());

  n.window = window;
  n.view = view;
  apply_frame_native(n, w);
  gtk_widget_realize(window);
  // A window manager may keep a utility window above every other window of its group (openbox does, whatever
  // their layers): such a window leads a group of its own, so that a window of ours that must cover it (a break's
  // overlay) can.
  if (o.focusable && o.skip_taskbar) {
    if (GdkWindow* gw = gtk_widget_get_window(window)) gdk_window_set_group(gw, gw);
  }
  if (o.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  apply_input_shape(window, w.ignore_cursor_events);
  unsigned long xid = 0;
  if (GdkWindow* gw = gtk_widget_get_window(window); gw != nullptr && GDK_IS_X11_WINDOW(gw)) {
    xid = GDK_WINDOW_XID(gw);
  }
  std::lock_guard<std::mutex> l(mutex);
  if (auto it = windows.find(label); it != windows.end()) {
    it->second.has_view = true;
    it->second.xid = xid;
  }
  return n;
}

void GtkShell::Impl::destroy_native(const std::string& label) {
  auto it = natives.find(label);
  if (it == natives.end()) return;
  report_crossing(label, it->second, false);
  Native n = it->second;
  natives.erase(it);
  if (n.keep_timer != 0) g_source_remove(n.keep_timer);
  if (n.mapped_idle != 0) g_source_remove(n.mapped_idle);
  if (n.replace_timer != 0) g_source_remove(n.replace_timer);
  if (n.shape_timer != 0) g_source_remove(n.shape_timer);
  if (n.snapshots != nullptr) {
    g_cancellable_cancel(n.snapshots);
    g_object_unref(n.snapshots);
  }
  if (n.shape != nullptr) cairo_region_destroy(n.shape);
  if (n.window != nullptr) {
    const bool had_focus = holds_focus(n);
    gtk_widget_destroy(n.window);
    --live_views;
    if (had_focus) give_focus_back();
  }
  {
    std::lock_guard<std::mutex> l(mutex);
    if (auto w = windows.find(label); w != windows.end()) {
      w->second.has_view = false;
      w->second.xid = 0;
    }
  }
  release_context_if_unused();
}

void GtkShell::Impl::apply_frame_native(Native& n, const WindowRecord& w) {
  if (n.window == nullptr) return;
  double s = 1.0;
  {
    std::lock_guard<std::mutex> l(mutex);
    s = scale_locked(w);
  }
  const int width = std::max(1, static_cast<int>(std::lround(w.size.width / s)));
  const int height = std::max(1, static_cast<int>(std::lround(w.size.height / s)));
  int before_width = 0, before_height = 0;
  gtk_window_get_size(GTK_WINDOW(n.window), &before_width, &before_height);
  gtk_widget_set_size_request(n.view, width, height);
  if (!w.options.resizable) {
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = fixed.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(n.window), nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(GTK_WINDOW(n.window), width, height);
  gtk_window_move(GTK_WINDOW(n.window), static_cast<int>(std::lround(w.position.x / s)),
                  static_cast<int>(std::lround(w.position.y / s)));
  if (n.shaped && (before_width != width || before_height != height) && gtk_widget_get_realized(n.window)) {
    if (auto* ref = static_cast<WindowRef*>(g_object_get_data(G_OBJECT(n.window), "zuvra-window"))) {
      shape_from_page(n, ref->label);
    }
  }
}

void GtkShell::Impl::apply_frame(const std::string& label) {
  const auto w = record(label);
  auto it = natives.find(label);
  if (!w || it == natives.end()) return;
  apply_frame_native(it->second, *w);
}

gboolean GtkShell::Impl::on_keep_expired(gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  Impl* self = ref->impl;
  if (auto it = self->natives.find(ref->label); it != self->natives.end()) it->second.keep_timer = 0;
  const auto w = self->record(ref->label);
  if (!w || !w->visible) self->destroy_native(ref->label);
  return G_SOURCE_REMOVE;
}

// Brings the GTK window in line with the record's visibility (main thread).
void GtkShell::Impl::apply_visibility(const std::string& label) {
  const auto w = record(label);
  if (!w) return;
  if (w->visible) {
    Native& n = make_native(label, *w);
    // Mapping places the window where the record says: its configure events until the window manager has mapped
    // it, and for a moment after, describe that placement (the map event starts the moment).
    if (!gtk_widget_get_mapped(n.window)) {
      update(label, [](WindowRecord& r, const std::string&) { r.placed_at = SteadyClock::time_point::max(); });
    }
    if (n.keep_timer != 0) {
      g_source_remove(n.keep_timer);
      n.keep_timer = 0;
    }
    apply_frame_native(n, *w);
    gtk_widget_show_all(n.window);
    apply_input_shape(n.window, w->ignore_cursor_events);
    return;
  }
  auto it = natives.find(label);
  if (it == natives.end()) return;
  Native& n = it->second;
  const bool had_focus = holds_focus(n);
  gtk_widget_hide(n.window);
  report_crossing(label, n, false);
  if (had_focus) give_focus_back();
  if (n.keep_timer == 0) {
    const auto keep = static_cast<guint>(std::max<int64_t>(0, options.keep_hidden_views.count()));
    n.keep_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, keep, &Impl::on_keep_expired, new WindowRef{this, label},
                                      [](gpointer p) { delete static_cast<WindowRef*>(p); });
  }
}

}  // namespace zuvra
