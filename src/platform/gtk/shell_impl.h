// The GTK shell's inner state, shared by the files that make it up (src/platform/gtk/*.cpp): the records every
// thread may read under the lock, and the GTK side that the main thread alone touches.
#pragma once

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/gtk/tray.h"
#include "platform/gtk/web_channel.h"
#include "platform/gtk_shell.h"

namespace zuvra {

using SteadyClock = std::chrono::steady_clock;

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
  bool pointer_in = false;  // as last reported to the crossing listener
  // Where the pointer was when a press on the window began a move, until the pointer leaves that spot; and the
  // program's place asked for again while such a press lasts.
  std::optional<std::pair<int, int>> press_at;
  PhysicalPoint window_at_press{};  // where the window was then
  guint replace_timer = 0;
  // A see-through window on a desktop without a compositor is cut to what its page draws (see shape_from_page).
  bool shaped = false;
  guint shape_timer = 0;
  bool shape_due = false;  // a load or a change of size waits for its look at the page, asked for then
  SteadyClock::time_point shape_asked{};
  cairo_region_t* shape = nullptr;
  GCancellable* snapshots = nullptr;
};

// What a GTK callback needs to find its window again.
struct WindowRef {
  GtkShell::Impl* impl;
  std::string label;
};

struct GtkShell::Impl {
  GtkShellOptions options;
  std::thread::id main_thread = std::this_thread::get_id();
  GMainLoop* loop = nullptr;

  mutable std::mutex mutex;  // everything below up to the main-thread part
  std::map<std::string, WindowRecord, std::less<>> windows;
  std::vector<Monitor> monitors;  // the primary first
  std::map<std::string, std::function<void(PhysicalPoint)>, std::less<>> moved_handlers;
  std::map<std::string, std::function<void(bool)>, std::less<>> crossing_listeners;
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

  // The main thread's queue (main_queue.cpp).
  void post(std::function<void()> task);
  void on_main(std::function<void()> task);
  static gboolean drain(gpointer data);
  static gboolean quit_loop(gpointer data);

  // Monitors and work areas (monitors.cpp).
  void refresh_monitors();
  static void on_monitors_changed(GdkDisplay*, GdkMonitor*, gpointer data);
  std::optional<Monitor> primary_locked() const;
  std::optional<Monitor> monitor_of_locked(const WindowRecord& w) const;
  double scale_locked(const WindowRecord& w) const;

  // The root window (root_window.cpp) and the focus (focus.cpp).
  static Display* xdisplay();
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data);
  void watch_root();
  void unwatch_root();
  static unsigned long active_window();
  bool ours(unsigned long xid) const;
  void note_active_window();
  static bool holds_focus(const Native& n);
  void give_focus_back();

  // Shaping without a compositor (shaping.cpp).
  static bool composited(GtkWidget* window);
  void shape_from_page(Native& n, const std::string& label);
  void shape_when_quiet(Native& n, const std::string& label);
  static gboolean on_view_drawn(GtkWidget*, cairo_t*, gpointer data);
  static gboolean on_shape_quiet(gpointer data);
  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  // The web context and memory handed back (web_memory.cpp).
  WebKitWebContext* context();
  void release_context_if_unused();
  static gboolean release_memory_later(gpointer data);
  static void page_out_web_libraries();

  // The pages' limits (page_policy.cpp).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer);

  // The desktop's window events (window_events.cpp).
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_mapped_idle(gpointer data);
  static gboolean on_replace(gpointer data);
  bool press_in_place(Native& n, bool& held);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);

  // Native windows and their records (windows.cpp).
  static void mark_placed(WindowRecord& w);
  void place_locked(WindowRecord& w, const std::string& label, PhysicalPoint position);
  std::optional<WindowRecord> record(std::string_view label) const;
  bool update(std::string_view label, const std::function<void(WindowRecord&, const std::string&)>& f);
  void apply_input_shape(GtkWidget* window, bool ignore);
  Native& make_native(const std::string& label, const WindowRecord& w);
  void destroy_native(const std::string& label);
  void apply_frame_native(Native& n, const WindowRecord& w);
  void apply_frame(const std::string& label);
  static gboolean on_keep_expired(gpointer data);
  void apply_visibility(const std::string& label);

  // The pointer and the modifiers (pointer.cpp).
  Modifiers current_modifiers() const;
  std::optional<PointerPosition> pointer_now() const;
  static gboolean on_crossing(GtkWidget* widget, GdkEventCrossing* event, gpointer data);
  void report_crossing(const std::string& label, Native& n, bool in);
};

}  // namespace zuvra
