// The desktop window shell on Linux: GTK 3 windows, each with a WebKitGTK web view that opens its page from the web
// bridge, the GDK monitors, a tray icon (a StatusNotifierItem on the session bus, or an XEmbed icon where no
// watcher runs) and the GDK pointer. The GLib main loop is the main thread: posted tasks and every GTK call run
// there; the other threads see a record of each window that the shell keeps beside the GTK one.
//
// A window's web view is made when the window is first shown and lives while it is visible; a hidden window keeps
// its view for `keep_hidden_views` (so showing it again is instant), then the view and its web process go. Closed
// windows go at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/global_shortcuts.h"
#include "platform/page_channel.h"
#include "platform/pointer.h"
#include "platform/run_hooks.h"
#include "platform/shell.h"

namespace zuvra {

struct GtkShellOptions {
  std::filesystem::path data_dir;
  std::chrono::milliseconds keep_hidden_views{std::chrono::minutes(3)};
};

class GtkShell : public Shell {
 public:
  // Opens the display named by $DISPLAY on the calling thread, which becomes the main thread. Nothing when there
  // is no display to open (the caller then runs headless).
  static std::unique_ptr<GtkShell> open(GtkShellOptions options);
  ~GtkShell() override;

  void emit(std::string_view event, const ordered_json& payload) override;
  void post_to_main(std::function<void()> task) override;
  std::filesystem::path data_dir() const override;
  void request_exit(int code) override;
  bool request_restart() override;
  bool restart_requested() const;
  void set_activation_policy(ActivationPolicy policy) override;

  bool create_window(const WindowOptions& options) override;
  bool has_window(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool close_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool center_window(std::string_view label) override;
  bool move_window(std::string_view label, PhysicalPoint position) override;
  bool resize_window(std::string_view label, PhysicalSize size) override;
  bool set_window_frame(std::string_view label, PhysicalPoint position, PhysicalSize size) override;
  bool start_dragging(std::string_view label) override;
  bool set_ignore_cursor_events(std::string_view label, bool ignore) override;
  bool set_window_focusable(std::string_view label, bool focusable) override;
  std::optional<bool> set_always_on_top(std::string_view label, bool on_top) override;
  bool set_window_look(std::string_view label, const WindowLook& look) override;
  std::vector<std::string> window_labels() const override;
  std::optional<bool> window_visible(std::string_view label) const override;
  std::optional<double> window_scale(std::string_view label) const override;
  std::optional<PhysicalPoint> window_position(std::string_view label) const override;
  std::optional<PhysicalSize> window_size(std::string_view label) const override;
  void on_window_moved(std::string_view label, std::function<void(PhysicalPoint)> handler) override;

  std::optional<Monitor> primary_monitor() const override;
  std::optional<Monitor> monitor_at(double x, double y) const override;
  std::vector<Monitor> monitors() const override;

  bool create_tray(TrayOptions options) override;
  bool has_tray(std::string_view id) const override;
  bool set_tray_image(std::string_view id, const TrayImage& image) override;
  bool set_tray_template(std::string_view id, bool template_image) override;
  bool set_tray_tooltip(std::string_view id, std::optional<std::string> tooltip) override;
  std::optional<TrayRect> tray_rect(std::string_view id) const override;

  // Runs the GLib main loop on the main thread: creates the configured windows, runs setup, then serves events and
  // posted tasks until exit is requested. Tasks still queued then are dropped. Returns the requested exit code.
  int run(const RunHooks& hooks = {});

  // How a window's page becomes its address (the bridge's page addresses), and where events for the pages go.
  void set_page_address(std::function<std::string(const std::string& label, const std::string& page)> resolve);
  void set_page_sink(std::function<void(std::string_view event, const ordered_json& payload)> sink);
  // The origin every page must stay on ("http://127.0.0.1:port"); a web view navigates nowhere else.
  void set_page_origin(std::string origin);
  // Instead of the two above: the pages come from the shell's own scheme and reach the back end through `channel`
  // inside the process (gtk/web_channel.h). Main thread, before the first window; `channel` outlives the shell.
  void set_page_channel(PageChannel& channel);

  // The pointer through the GDK seat; safe from any thread (a round trip through the main loop).
  std::unique_ptr<PointerSource> pointer_source();

  // What tests and figures look at: whether a window has a live web view now, and the X11 id of its window.
  bool has_web_view(std::string_view label) const;
  // The address a window's page opens (with its token).
  std::optional<std::string> window_url(std::string_view label) const;
  std::optional<unsigned long> native_window_id(std::string_view label) const;

  struct Impl;

 private:
  explicit GtkShell(GtkShellOptions options);
  std::unique_ptr<Impl> impl_;
};

// The X11 global shortcuts: a key grab with every lock-key variant on a connection of their own, read by a thread
// of their own; held keys give one press. `display` empty: $DISPLAY.
std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::string display = {});

}  // namespace zuvra
