#include "platform/gtk_shell.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <malloc.h>
#include <sys/mman.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <cmath>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/gtk/tray.h"
#include "platform/gtk/web_channel.h"
#include "platform/resident_pages.h"
#include "platform/screen_math.h"

namespace zuvra {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Configure events that arrive this soon after the program placed a window may still describe an earlier place.
constexpr auto kPlacementSettle = std::chrono::milliseconds(300);

// What every thread may read of a window.
struct WindowRecord {
  WindowOptions options;
  std::string url;
  PhysicalPoint position;
  PhysicalSize size;
  bool visible = false;
  bool ignore_cursor_events = false;
  std::optional<WindowLook> look;
  SteadyClock::time_point placed_at{};
  bool has_view = false;
  unsigned long xid = 0;
  bool takes_focus = true;  // may take the keyboard focus now (the options say what it was made with)
};

// The GTK side of a window (main thread only).
struct Native {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  guint keep_timer = 0;
  guint mapped_idle = 0;  // the move after mapping, while it waits
  // A see-through window on a desktop without a compositor is cut to what its page draws (see shape_from_page).
  bool shaped = false;
  guint shape_timer = 0;
  int shape_rounds = 0;
  cairo_region_t* shape = nullptr;
  GCancellable* snapshots = nullptr;
};

// How often, and how many times, a shaped window's page is looked at after it loads or changes size: a union of a
// few looks holds what an animation draws at its largest.
constexpr guint kShapeEveryMs = 250;
constexpr int kShapeRounds = 8;

// What a GTK callback needs to find its window again.
struct WindowRef {
  GtkShell::Impl* impl;
  std::string label;
};

}  // namespace

struct GtkShell::Impl {
  GtkShellOptions options;
  std::thread::id main_thread = std::this_thread::get_id();
  GMainLoop* loop = nullptr;

  mutable std::mutex mutex;  // everything below up to the main-thread part
  std::map<std::string, WindowRecord, std::less<>> windows;
  std::vector<Monitor> monitors;  // the primary first
  std::map<std::string, std::function<void(PhysicalPoint)>, std::less<>> moved_handlers;
  std::function<std::string(const std::string&, const std::string&)> page_address;
  std::function<void(std::string_view, const ordered_json&)> page_sink;
  std::string origin;
  struct TrayRecord {
    TrayImage image;
    bool template_image = false;
    std::optional<std::string> tooltip;
    std::optional<TrayRect> rect;
  };
  std::map<std::string, TrayRecord, std::less<>> trays;

  // Main thread only.
  std::map<std::string, Native, std::less<>> natives;
  std::map<std::string, std::unique_ptr<gtk::DesktopTray>, std::less<>> tray_icons;
  WebKitWebContext* web_context = nullptr;
  std::unique_ptr<gtk::WebChannel> web_channel;  // the pages' way to the back end, when the program gave one
  int live_views = 0;
  unsigned long last_foreign_active = 0;  // the last window not of ours that had the focus

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  guint drain_source = 0;  // the idle source that runs the queue, while one is pending
  guint quit_source = 0;
  guint release_source = 0;  // main thread only
  bool finished = false;
  bool exit_requested = false;
  bool restart = false;
  int exit_code = 0;
  std::exception_ptr failure;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> l(queue_mutex);
    if (finished) return;  // the loop has ended: the task is dropped
    queue.push_back(std::move(task));
    if (drain_source == 0) drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }

  // Runs now when called on the main thread, else queued for it.
  void on_main(std::function<void()> task) {
    if (on_main_thread()) {
      task();
    } else {
      post(std::move(task));
    }
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> l(self->queue_mutex);
      self->drain_source = 0;
      batch.swap(self->queue);
    }
    for (auto& task : batch) {
      {
        std::lock_guard<std::mutex> l(self->queue_mutex);
        if (self->failure) break;
      }
      try {
        task();
      } catch (...) {
        std::lock_guard<std::mutex> l(self->queue_mutex);
        self->failure = std::current_exception();
        g_main_loop_quit(self->loop);
      }
      task = nullptr;
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean quit_loop(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard<std::mutex> l(self->queue_mutex);
      self->quit_source = 0;
    }
    g_main_loop_quit(self->loop);
    return G_SOURCE_REMOVE;
  }

  // --- monitors -------------------------------------------------------------------------------------------------

  void refresh_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> list;
    if (display != nullptr) {
      GdkMonitor* primary = gdk_display_get_primary_monitor(display);
      const int n = gdk_display_get_n_monitors(display);
      for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        const int s = std::max(1, gdk_monitor_get_scale_factor(m));
        const char* model = gdk_monitor_get_model(m);
        Monitor out{model != nullptr && *model != '\0' ? model : "monitor-" + std::to_string(i),
                    {g.x * s, g.y * s},
                    {static_cast<uint32_t>(std::max(0, g.width * s)), static_cast<uint32_t>(std::max(0, g.height * s))},
                    static_cast<double>(s)};
        GdkRectangle wa{};
        gdk_monitor_get_workarea(m, &wa);  // the panels' struts taken off (_NET_WORKAREA)
        if (wa.width > 0 && wa.height > 0) {
          out.work_position = {wa.x * s, wa.y * s};
          out.work_size = {static_cast<uint32_t>(wa.width * s), static_cast<uint32_t>(wa.height * s)};
        }
        if (m == primary) {
          list.insert(list.begin(), std::move(out));
        } else {
          list.push_back(std::move(out));
        }
      }
    }
    std::lock_guard<std::mutex> l(mutex);
    monitors = std::move(list);
  }

  static void on_monitors_changed(GdkDisplay*, GdkMonitor*, gpointer data) {
    static_cast<Impl*>(data)->refresh_monitors();
  }

  std::optional<Monitor> primary_locked() const {
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
  }

  std::optional<Monitor> monitor_of_locked(const WindowRecord& w) const {
    const int64_t cx = int64_t{w.position.x} + w.size.width / 2;
    const int64_t cy = int64_t{w.position.y} + w.size.height / 2;
    for (const Monitor& m : monitors) {
      if (contains(m, cx, cy)) return m;
    }
    return primary_locked();
  }

  double scale_locked(const WindowRecord& w) const {
    const auto m = monitor_of_locked(w);
    return m && m->scale > 0 ? m->scale : 1.0;
  }

  // --- the root window: the work area and the focus -------------------------------------------------------------

  static Display* xdisplay() {
    GdkDisplay* d = gdk_display_get_default();
    return d != nullptr && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
  }

  // The root's _NET_ACTIVE_WINDOW now (0: none or unknown).
  static unsigned long active_window() {
    Display* dpy = xdisplay();
    if (dpy == nullptr) return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long out = 0;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32) {
      out = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  bool ours(unsigned long xid) const {
    if (xid == 0) return false;
    for (const auto& [_, n] : natives) {
      GdkWindow* gw = n.window != nullptr ? gtk_widget_get_window(n.window) : nullptr;
      if (gw != nullptr && GDK_IS_X11_WINDOW(gw) && GDK_WINDOW_XID(gw) == xid) return true;
    }
    return false;
  }

  void note_active_window() {
    const unsigned long active = active_window();
    if (active != 0 && !ours(active)) last_foreign_active = active;
  }

  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* e = static_cast<XEvent*>(xevent);
    if (e->type != PropertyNotify) return GDK_FILTER_CONTINUE;
    Display* dpy = e->xproperty.display;
    if (e->xproperty.atom == XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False)) {
      self->note_active_window();
    } else if (e->xproperty.atom == XInternAtom(dpy, "_NET_WORKAREA", False)) {
      self->refresh_monitors();  // a panel came, went or changed its strut
    }
    return GDK_FILTER_CONTINUE;
  }

  void watch_root() {
    GdkScreen* screen = gdk_screen_get_default();
    GdkWindow* root = screen != nullptr ? gdk_screen_get_root_window(screen) : nullptr;
    if (root == nullptr || xdisplay() == nullptr) return;
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, &Impl::on_root_event, this);
    note_active_window();
  }

  void unwatch_root() {
    GdkScreen* screen = gdk_screen_get_default();
    GdkWindow* root = screen != nullptr ? gdk_screen_get_root_window(screen) : nullptr;
    if (root != nullptr) gdk_window_remove_filter(root, &Impl::on_root_event, this);
  }

  static bool holds_focus(const Native& n) {
    GdkWindow* gw = n.window != nullptr ? gtk_widget_get_window(n.window) : nullptr;
    if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return false;
    return active_window() == GDK_WINDOW_XID(gw) || gtk_window_is_active(GTK_WINDOW(n.window));
  }

  // Hands the focus back to the user's window that had it before one of ours took it (asked of the window manager
  // as a pager asks, which it honours).
  void give_focus_back() {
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
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  // --- see-through windows without a compositor ----------------------------------------------------------------

  static bool composited(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    return screen != nullptr && gdk_screen_is_composited(screen);
  }

  // Without a compositor a see-through window would show black where its page is clear: it is cut to the pixels its
  // page draws instead (the union of a few looks at the page, so that an animation keeps its room). Starts anew after
  // a load or a change of size.
  void shape_from_page(Native& n, const std::string& label) {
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

  static gboolean on_shape_round(gpointer data) {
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

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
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

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* ref = static_cast<WindowRef*>(data);
    if (auto it = ref->impl->natives.find(ref->label); it != ref->impl->natives.end()) {
      ref->impl->shape_from_page(it->second, ref->label);
    }
  }

  // --- windows --------------------------------------------------------------------------------------------------

  // The program placed the window just now (a window still waiting for its map keeps waiting).
  static void mark_placed(WindowRecord& w) {
    if (w.placed_at != SteadyClock::time_point::max()) w.placed_at = SteadyClock::now();
  }

  // Changes a window's recorded position under the lock; queues its moved handler when the position changed.
  void place_locked(WindowRecord& w, const std::string& label, PhysicalPoint position) {
    mark_placed(w);
    if (w.position == position) return;
    w.position = position;
    auto h = moved_handlers.find(label);
    if (h == moved_handlers.end()) return;
    post([handler = h->second, position] { handler(position); });
  }

  WebKitWebContext* context() {
    if (web_context == nullptr) {
      // Nothing of the pages is kept on disk, and no process is kept warm once the last view is gone.
      web_context = webkit_web_context_new_ephemeral();
      webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
      if (web_channel) web_channel->serve(web_context);
    }
    return web_context;
  }

  void release_context_if_unused() {
    if (live_views > 0 || web_context == nullptr) return;
    g_object_unref(web_context);
    web_context = nullptr;
    // The engine winds its processes down over the next moments, running its own code as it goes: hand the pages
    // back once that is over.
    if (release_source == 0) {
      release_source = g_timeout_add_seconds_full(G_PRIORITY_LOW, 5, &Impl::release_memory_later, this, nullptr);
    }
  }

  static gboolean release_memory_later(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->release_source = 0;
    if (self->live_views == 0) {
      malloc_trim(0);
      page_out_web_libraries();
      // What is left mapped of every library is mostly shared with other processes, which keeps it from being
      // paged out; unmapped here it costs nothing at each wake-up of the detection loop until it is used again.
      unmap_clean_file_pages();
    }
    return G_SOURCE_REMOVE;
  }

  // With no view left, the pages of the web engine's libraries (and the software renderer it loaded) serve nobody
  // until the next view: hand their clean pages back. They come back from the page cache when a view is made.
  static void page_out_web_libraries() {
    static constexpr const char* kLibraries[] = {"libwebkit2gtk", "libjavascriptcoregtk", "libLLVM", "/dri/",
                                                 "libgallium", "libflite", "libicudata"};
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      unsigned long start = 0, end = 0;
      char perms[5] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[1] == 'w') continue;
      const bool web = std::any_of(std::begin(kLibraries), std::end(kLibraries),
                                   [&](const char* name) { return line.find(name) != std::string::npos; });
      if (web && end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* ref = static_cast<WindowRef*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string origin;
    {
      std::lock_guard<std::mutex> l(ref->impl->mutex);
      origin = ref->impl->origin;
    }
    const std::string target = uri != nullptr ? uri : "";
    // The pages stay on the program's own origin; other addresses go through the program's commands.
    const bool own = !origin.empty() && (target == origin || target.rfind(origin + "/", 0) == 0);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no browser menu over the program's pages
  }

  static void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    webkit_web_view_reload(view);
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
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
    std::function<void(PhysicalPoint)> handler;
    {
      std::lock_guard<std::mutex> l(self->mutex);
      auto it = self->windows.find(ref->label);
      if (it == self->windows.end()) return FALSE;
      WindowRecord& w = it->second;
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
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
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

  static gboolean on_mapped_idle(gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    if (auto it = ref->impl->natives.find(ref->label); it != ref->impl->natives.end()) it->second.mapped_idle = 0;
    const auto w = ref->impl->record(ref->label);
    if (w && w->visible) ref->impl->apply_frame(ref->label);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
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

  void apply_input_shape(GtkWidget* window, bool ignore) {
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
  Native& make_native(const std::string& label, const WindowRecord& w) {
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
    if (n.shaped) g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), ref);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), w.url.c_str());

    n.window = window;
    n.view = view;
    apply_frame_native(n, w);
    gtk_widget_realize(window);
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

  void destroy_native(const std::string& label) {
    auto it = natives.find(label);
    if (it == natives.end()) return;
    Native n = it->second;
    natives.erase(it);
    if (n.keep_timer != 0) g_source_remove(n.keep_timer);
    if (n.mapped_idle != 0) g_source_remove(n.mapped_idle);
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

  void apply_frame_native(Native& n, const WindowRecord& w) {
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

  std::optional<WindowRecord> record(std::string_view label) const {
    std::lock_guard<std::mutex> l(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }

  void apply_frame(const std::string& label) {
    const auto w = record(label);
    auto it = natives.find(label);
    if (!w || it == natives.end()) return;
    apply_frame_native(it->second, *w);
  }

  static gboolean on_keep_expired(gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    Impl* self = ref->impl;
    if (auto it = self->natives.find(ref->label); it != self->natives.end()) it->second.keep_timer = 0;
    const auto w = self->record(ref->label);
    if (!w || !w->visible) self->destroy_native(ref->label);
    return G_SOURCE_REMOVE;
  }

  // Brings the GTK window in line with the record's visibility (main thread).
  void apply_visibility(const std::string& label) {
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
    if (had_focus) give_focus_back();
    if (n.keep_timer == 0) {
      const auto keep = static_cast<guint>(std::max<int64_t>(0, options.keep_hidden_views.count()));
      n.keep_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, keep, &Impl::on_keep_expired, new WindowRef{this, label},
                                        [](gpointer p) { delete static_cast<WindowRef*>(p); });
    }
  }

  bool update(std::string_view label, const std::function<void(WindowRecord&, const std::string&)>& f) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return false;
    f(it->second, it->first);
    return true;
  }

  Modifiers current_modifiers() const {
    Modifiers m;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return m;
    const guint state = gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(display));
    m.alt = (state & GDK_MOD1_MASK) != 0;
    m.control = (state & GDK_CONTROL_MASK) != 0;
    m.shift = (state & GDK_SHIFT_MASK) != 0;
    m.super = (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
    return m;
  }

  std::optional<PointerPosition> pointer_now() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::nullopt;
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    const int s = screen != nullptr ? std::max(1, gdk_monitor_get_scale_factor(gdk_display_get_monitor_at_point(
                                                      display, x, y)))
                                    : 1;
    return PointerPosition{static_cast<double>(x) * s, static_cast<double>(y) * s};
  }
};

namespace {

class GdkPointer : public PointerSource {
 public:
  explicit GdkPointer(GtkShell::Impl* impl) : impl_(impl) {}
  std::optional<PointerPosition> position() override {
    if (impl_->on_main_thread()) return impl_->pointer_now();
    auto answer = std::make_shared<std::promise<std::optional<PointerPosition>>>();
    auto future = answer->get_future();
    impl_->post([impl = impl_, answer] { answer->set_value(impl->pointer_now()); });
    if (future.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) return std::nullopt;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the loop ended first
    }
  }

 private:
  GtkShell::Impl* impl_;
};

}  // namespace

std::unique_ptr<GtkShell> GtkShell::open(GtkShellOptions options) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(options)));
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->refresh_monitors();
  impl_->watch_root();
  if (GdkDisplay* display = gdk_display_get_default()) {
    g_signal_connect(display, "monitor-added", G_CALLBACK(&Impl::on_monitors_changed), impl_.get());
    g_signal_connect(display, "monitor-removed", G_CALLBACK(&Impl::on_monitors_changed), impl_.get());
  }
}

GtkShell::~GtkShell() {
  if (!impl_->on_main_thread()) return;  // GTK objects belong to the main thread; the process ends with them
  if (GdkDisplay* display = gdk_display_get_default()) g_signal_handlers_disconnect_by_data(display, impl_.get());
  impl_->unwatch_root();
  impl_->tray_icons.clear();
  std::vector<std::string> labels;
  for (const auto& [label, _] : impl_->natives) labels.push_back(label);
  for (const auto& label : labels) impl_->destroy_native(label);
  // Sources that would call back into this shell go with it (the default main context outlives it).
  if (impl_->release_source != 0) g_source_remove(impl_->release_source);
  {
    std::lock_guard<std::mutex> l(impl_->queue_mutex);
    impl_->finished = true;
    if (impl_->drain_source != 0) g_source_remove(impl_->drain_source);
    if (impl_->quit_source != 0) g_source_remove(impl_->quit_source);
  }
  g_main_loop_unref(impl_->loop);
}

void GtkShell::emit(std::string_view event, const ordered_json& payload) {
  std::function<void(std::string_view, const ordered_json&)> sink;
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    sink = impl_->page_sink;
  }
  if (sink) sink(event, payload);
  notify_listeners(event, payload);
}

void GtkShell::post_to_main(std::function<void()> task) { impl_->post(std::move(task)); }

std::filesystem::path GtkShell::data_dir() const { return impl_->options.data_dir; }

void GtkShell::request_exit(int code) {
  {
    std::lock_guard<std::mutex> l(impl_->queue_mutex);
    if (impl_->exit_requested) return;
    impl_->exit_requested = true;
    impl_->exit_code = code;
  }
  // An idle source quits the loop also when it has not started yet.
  std::lock_guard<std::mutex> l(impl_->queue_mutex);
  if (impl_->quit_source == 0) {
    impl_->quit_source = g_idle_add_full(G_PRIORITY_HIGH, &Impl::quit_loop, impl_.get(), nullptr);
  }
}

bool GtkShell::request_restart() {
  {
    std::lock_guard<std::mutex> l(impl_->queue_mutex);
    if (impl_->exit_requested) return true;
    impl_->restart = true;
  }
  request_exit(0);
  return true;
}

bool GtkShell::restart_requested() const {
  std::lock_guard<std::mutex> l(impl_->queue_mutex);
  return impl_->restart;
}

void GtkShell::set_activation_policy(ActivationPolicy /*policy*/) {
  // A tray application has no taskbar entry: every window that should have none says so itself (skip_taskbar).
}

int GtkShell::run(const RunHooks& hooks) {
  auto finish = [&] {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> l(impl_->queue_mutex);
      impl_->finished = true;
      dropped.swap(impl_->queue);
    }
  };
  try {
    for (const WindowOptions& w : hooks.windows) create_window(w);
    if (hooks.setup) hooks.setup();
    if (hooks.on_event) hooks.on_event(RunEvent::Ready);
    g_main_loop_run(impl_->loop);
    std::exception_ptr failure;
    {
      std::lock_guard<std::mutex> l(impl_->queue_mutex);
      failure = impl_->failure;
    }
    if (failure) std::rethrow_exception(failure);
    if (hooks.on_event) hooks.on_event(RunEvent::ExitRequested);
    finish();
    if (hooks.on_event) hooks.on_event(RunEvent::Exit);
  } catch (...) {
    finish();
    throw;
  }
  std::lock_guard<std::mutex> l(impl_->queue_mutex);
  return impl_->exit_code;
}

void GtkShell::set_page_address(std::function<std::string(const std::string&, const std::string&)> resolve) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->page_address = std::move(resolve);
}

void GtkShell::set_page_sink(std::function<void(std::string_view, const ordered_json&)> sink) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->page_sink = std::move(sink);
}

void GtkShell::set_page_origin(std::string origin) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->origin = std::move(origin);
}

void GtkShell::set_page_channel(PageChannel& channel) {
  impl_->web_channel = std::make_unique<gtk::WebChannel>(
      channel, [impl = impl_.get()](std::function<void()> task) { impl->post(std::move(task)); });
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->page_address = [&channel](const std::string& label, const std::string& page) {
    return channel.page_address(gtk::kPageOrigin, label, page);
  };
  impl_->origin = gtk::kPageOrigin;
}

std::unique_ptr<PointerSource> GtkShell::pointer_source() { return std::make_unique<GdkPointer>(impl_.get()); }

bool GtkShell::has_web_view(std::string_view label) const {
  const auto w = impl_->record(label);
  return w && w->has_view;
}

std::optional<std::string> GtkShell::window_url(std::string_view label) const {
  const auto w = impl_->record(label);
  if (!w) return std::nullopt;
  return w->url;
}

std::optional<unsigned long> GtkShell::native_window_id(std::string_view label) const {
  const auto w = impl_->record(label);
  if (!w || w->xid == 0) return std::nullopt;
  return w->xid;
}

bool GtkShell::create_window(const WindowOptions& options) {
  std::string label = options.label;
  {
    std::unique_lock<std::mutex> l(impl_->mutex);
    if (impl_->windows.count(label) != 0) return false;
    WindowRecord w;
    w.options = options;
    auto resolve = impl_->page_address;
    if (resolve) {
      l.unlock();
      w.url = resolve(label, options.page);
      l.lock();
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
  if (options.visible) impl_->on_main([impl = impl_.get(), label] { impl->apply_visibility(label); });
  return true;
}

bool GtkShell::has_window(std::string_view label) const { return impl_->record(label).has_value(); }

bool GtkShell::show_window(std::string_view label) {
  if (!impl_->update(label, [](WindowRecord& w, const std::string&) { w.visible = true; })) return false;
  impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->apply_visibility(l); });
  return true;
}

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
    impl_->windows.erase(it);
  }
  impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->destroy_native(l); });
  return true;
}

bool GtkShell::focus_window(std::string_view label) {
  if (!has_window(label)) return false;
  impl_->on_main([impl = impl_.get(), l = std::string(label)] {
    auto it = impl->natives.find(l);
    if (it != impl->natives.end() && it->second.window != nullptr) gtk_window_present(GTK_WINDOW(it->second.window));
  });
  return true;
}

bool GtkShell::center_window(std::string_view label) {
  const bool found = impl_->update(label, [impl = impl_.get()](WindowRecord& w, const std::string& l) {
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
    Impl::mark_placed(w);
  });
  if (found) impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->apply_frame(l); });
  return found;
}

bool GtkShell::set_window_frame(std::string_view label, PhysicalPoint position, PhysicalSize size) {
  const bool found = impl_->update(label, [impl = impl_.get(), position, size](WindowRecord& w, const std::string& l) {
    w.size = size;
    impl->place_locked(w, l, position);
  });
  if (found) impl_->on_main([impl = impl_.get(), l = std::string(label)] { impl->apply_frame(l); });
  return found;
}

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
    impl->update(l, [](WindowRecord& w, const std::string&) { w.placed_at = {}; });
    gtk_window_begin_move_drag(GTK_WINDOW(it->second.window), 1, x, y, GDK_CURRENT_TIME);
  });
  return true;
}

bool GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  if (!impl_->update(label, [ignore](WindowRecord& w, const std::string&) { w.ignore_cursor_events = ignore; })) {
    return false;
  }
  impl_->on_main([impl = impl_.get(), l = std::string(label), ignore] {
    auto it = impl->natives.find(l);
    if (it != impl->natives.end() && it->second.window != nullptr) impl->apply_input_shape(it->second.window, ignore);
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
    if (!focusable && Impl::holds_focus(it->second)) impl->give_focus_back();
  });
  return true;
}

std::optional<bool> GtkShell::set_always_on_top(std::string_view label, bool on_top) {
  std::optional<bool> before;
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

std::optional<bool> GtkShell::window_visible(std::string_view label) const {
  const auto w = impl_->record(label);
  if (!w) return std::nullopt;
  return w->visible;
}

std::optional<double> GtkShell::window_scale(std::string_view label) const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return impl_->scale_locked(it->second);
}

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
  impl_->moved_handlers[std::string(label)] = std::move(handler);
}

std::optional<Monitor> GtkShell::primary_monitor() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->primary_locked();
}

std::optional<Monitor> GtkShell::monitor_at(double x, double y) const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  for (const Monitor& m : impl_->monitors) {
    const double s = m.scale > 0 ? m.scale : 1.0;
    if (x * s >= m.position.x && x * s < double(m.position.x) + m.size.width && y * s >= m.position.y &&
        y * s < double(m.position.y) + m.size.height) {
      return m;
    }
  }
  return std::nullopt;
}

std::vector<Monitor> GtkShell::monitors() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->monitors;
}

bool GtkShell::create_tray(TrayOptions options) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    if (impl_->trays.count(options.id) != 0) return false;
    impl_->trays[options.id] = Impl::TrayRecord{options.image, options.template_image, std::nullopt, std::nullopt};
  }
  auto shared = std::make_shared<TrayOptions>(std::move(options));
  impl_->on_main([impl = impl_.get(), shared] {
    int scale = 1;
    {
      std::lock_guard<std::mutex> l(impl->mutex);
      if (const auto m = impl->primary_locked()) scale = static_cast<int>(m->scale);
    }
    auto icon = std::make_unique<gtk::DesktopTray>(
        shared->id, shared->on_click, [impl] { return impl->current_modifiers(); }, scale);
    icon->set_template(shared->template_image);
    icon->set_image(shared->image);
    impl->tray_icons[shared->id] = std::move(icon);
  });
  return true;
}

bool GtkShell::has_tray(std::string_view id) const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->trays.find(id) != impl_->trays.end();
}

bool GtkShell::set_tray_image(std::string_view id, const TrayImage& image) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return false;
    it->second.image = image;
  }
  impl_->on_main([impl = impl_.get(), key = std::string(id), image] {
    if (auto it = impl->tray_icons.find(key); it != impl->tray_icons.end()) it->second->set_image(image);
  });
  return true;
}

bool GtkShell::set_tray_template(std::string_view id, bool template_image) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return false;
    it->second.template_image = template_image;
  }
  // Panels draw the pixels as given: a template is drawn in the theme's foreground colour for them.
  impl_->on_main([impl = impl_.get(), key = std::string(id), template_image] {
    if (auto it = impl->tray_icons.find(key); it != impl->tray_icons.end()) it->second->set_template(template_image);
  });
  return true;
}

bool GtkShell::set_tray_tooltip(std::string_view id, std::optional<std::string> tooltip) {
  {
    std::lock_guard<std::mutex> l(impl_->mutex);
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return false;
    it->second.tooltip = tooltip;
  }
  impl_->on_main([impl = impl_.get(), key = std::string(id), tooltip] {
    if (auto it = impl->tray_icons.find(key); it != impl->tray_icons.end()) it->second->set_tooltip(tooltip);
  });
  return true;
}

std::optional<TrayRect> GtkShell::tray_rect(std::string_view id) const {
  if (!has_tray(id)) return std::nullopt;
  if (!impl_->on_main_thread()) return std::nullopt;  // the icon's place is known to the main thread alone
  auto it = impl_->tray_icons.find(id);
  if (it == impl_->tray_icons.end()) return std::nullopt;
  return it->second->rect();
}

}  // namespace zuvra
