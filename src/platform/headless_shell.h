// The headless window shell: no desktop at all. The main thread runs a task queue; windows are virtual records
// placed on virtual monitors (one 1920 x 1080 monitor at scale 1 unless configured); the tray icon's image, template
// flag and tooltip are recorded. Pages reach the program through the web bridge, which tells this shell how a
// window's page becomes its address and where events for the pages go.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/run_hooks.h"
#include "platform/shell.h"

namespace zuvra {

struct HeadlessOptions {
  std::filesystem::path data_dir;
  std::vector<Monitor> monitors = {Monitor{"Virtual-1", {0, 0}, {1920, 1080}, 1.0}};  // the first is the primary
};

// What the headless shell knows of a window.
struct VirtualWindow {
  WindowOptions options;
  std::string url;  // the address its page opens
  PhysicalPoint position;
  PhysicalSize size;
  bool visible = false;
  bool focused = false;
  bool ignore_cursor_events = false;
  std::optional<WindowLook> look;  // recorded: there is nothing to draw it on
};

struct TrayState {
  TrayImage image;
  bool template_image = false;
  std::optional<std::string> tooltip;
  TrayRect rect;
};

// A change of the virtual desktop that a person would see: a window opened (with its page address), shown, hidden
// or closed, or the application's activation policy set.
struct DesktopChange {
  enum class Kind { Opened, Shown, Hidden, Closed, Policy };
  Kind kind = Kind::Opened;
  std::string label;               // the window's (empty for Policy)
  std::string url;                 // Opened: the address its page opens
  ActivationPolicy policy = ActivationPolicy::Regular;  // Policy
};

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(HeadlessOptions options = {});

  void emit(std::string_view event, const ordered_json& payload) override;
  void post_to_main(std::function<void()> task) override;
  std::filesystem::path data_dir() const override { return options_.data_dir; }
  void request_exit(int code) override;
  // Ends the loop as request_exit(0) does; restart_requested() then tells the caller to start the program again.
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
  bool start_dragging(std::string_view label) override { return has_window(label); }  // no pointer here
  bool set_ignore_cursor_events(std::string_view label, bool ignore) override;
  bool set_window_focusable(std::string_view label, bool focusable) override;  // recorded in the options
  std::optional<bool> set_always_on_top(std::string_view label, bool on_top) override;  // recorded in the options
  bool set_window_look(std::string_view label, const WindowLook& look) override;
  std::optional<bool> window_visible(std::string_view label) const override;
  std::optional<double> window_scale(std::string_view label) const override;
  std::optional<PhysicalPoint> window_position(std::string_view label) const override;
  std::optional<PhysicalSize> window_size(std::string_view label) const override;
  void on_window_moved(std::string_view label, std::function<void(PhysicalPoint)> handler) override;

  std::optional<Monitor> primary_monitor() const override;
  std::optional<Monitor> monitor_at(double x, double y) const override;
  std::vector<Monitor> monitors() const override { return options_.monitors; }

  bool create_tray(TrayOptions options) override;
  bool has_tray(std::string_view id) const override;
  bool set_tray_image(std::string_view id, const TrayImage& image) override;
  bool set_tray_template(std::string_view id, bool template_image) override;
  bool set_tray_tooltip(std::string_view id, std::optional<std::string> tooltip) override;
  std::optional<TrayRect> tray_rect(std::string_view id) const override;

  // Runs the main loop on the calling thread: creates the configured windows, runs setup, then the posted tasks in
  // order until exit is requested. Tasks still queued then are dropped. Returns the requested exit code. An
  // exception from a task ends the loop and leaves through here (the main thread stops).
  int run(const RunHooks& hooks = {});

  // Runs the tasks posted so far (and those they post) on the calling thread; for tests that drive the queue
  // without a loop.
  void run_pending();

  // How a window's page becomes its address (the bridge's page addresses); without one the page stays as it is.
  void set_page_address(std::function<std::string(const std::string& label, const std::string& page)> resolve);
  // Where events for the pages go (the bridge's event stream).
  void set_page_sink(std::function<void(std::string_view event, const ordered_json& payload)> sink);
  // Who hears of each desktop change, on the thread that made it, outside the shell's locks. Showing a visible
  // window or hiding a hidden one is no change.
  void on_desktop_change(std::function<void(const DesktopChange&)> observer);

  // What a test or the start-up sees of the virtual desktop.
  std::optional<VirtualWindow> window(std::string_view label) const;
  std::vector<std::string> window_labels() const override;
  std::optional<TrayState> tray(std::string_view id) const;
  std::optional<ActivationPolicy> activation_policy() const;
  // A click on the tray icon, delivered to its handler on the main thread.
  void click_tray(std::string_view id, const TrayClick& click);

 private:
  using Windows = std::map<std::string, VirtualWindow, std::less<>>;
  struct Tray {
    TrayState state;
    std::function<void(const TrayClick&)> on_click;
  };

  std::optional<Monitor> monitor_of(const VirtualWindow& w) const;
  double scale_of(const VirtualWindow& w) const;
  // Changes a window's position under the lock; queues its moved handler when the position changed.
  void place(Windows::iterator it, PhysicalPoint position);
  bool with_window(std::string_view label, const std::function<void(VirtualWindow&)>& f);
  bool with_tray(std::string_view id, const std::function<void(Tray&)>& f);
  bool pop_task(std::function<void()>& task, bool wait);
  void tell(const DesktopChange& change) const;

  HeadlessOptions options_;

  mutable std::mutex mutex_;  // windows, trays, handlers, hooks
  Windows windows_;
  std::map<std::string, Tray, std::less<>> trays_;
  std::map<std::string, std::function<void(PhysicalPoint)>, std::less<>> moved_handlers_;
  std::function<std::string(const std::string&, const std::string&)> page_address_;
  std::function<void(std::string_view, const ordered_json&)> page_sink_;
  std::function<void(const DesktopChange&)> desktop_observer_;
  std::optional<ActivationPolicy> policy_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool exit_requested_ = false;
  bool restart_requested_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
};

}  // namespace zuvra
