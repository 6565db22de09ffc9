// The window shell as the rest of the program sees it: events to the pages and to the back end's listeners,
// closures run on the main thread, the application data directory, windows by label, monitors and the tray icon.
//
// Window operations are fire-and-forget: they answer false (or nothing) when the window is missing or the shell
// cannot do it, and callers ignore that. Every operation may be called from any thread. Positions and sizes are
// physical pixels of the desktop (origin top left) unless they say logical points. The defaults below are a shell
// without windows, monitors or tray, so a test shell only overrides what it needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zuvra {

struct PhysicalPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPoint position;
  PhysicalSize size;
  double scale = 1.0;  // physical pixels per logical point
  // The part of the monitor that panels and docks leave to windows (their struts taken off); an empty size means
  // the whole monitor.
  PhysicalPoint work_position;
  PhysicalSize work_size;
};

// A window to create. Sizes and the position are logical points; the page is relative to the embedded assets
// ("index.html?mode=toast&msg=Hi"), and the shell turns it into the address the window opens.
struct WindowOptions {
  std::string label;
  std::string page = "index.html";
  std::string title = "Zuvra";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> x;  // with y: the top-left corner; without: centred on the primary monitor
  std::optional<double> y;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool shadow = true;
  bool skip_taskbar = false;
  bool fullscreen = false;  // covers the primary monitor whole; the size and position are then ignored
};

// A 8-bit RGBA image, rows from top to bottom.
struct TrayImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const TrayImage&) const = default;
};

struct Modifiers {
  bool alt = false;  // Option on a Mac keyboard
  bool control = false;
  bool shift = false;
  bool super = false;  // Command
};

enum class MouseButton { Left, Right, Middle };

// A click on the tray icon: the position in physical pixels of the desktop, the button, whether it went up
// (released) or down, and the modifier keys held at that moment. Tray protocols that report activations instead
// of buttons give the primary one as Left, the secondary one (a middle click) as Middle and the context one as
// Right.
struct TrayClick {
  double x = 0;
  double y = 0;
  MouseButton button = MouseButton::Left;
  bool released = true;
  Modifiers modifiers;
};

struct TrayOptions {
  std::string id;
  TrayImage image;
  bool template_image = false;
  std::function<void(const TrayClick&)> on_click;  // called on the main thread
};

// The tray icon's place on the desktop, physical pixels.
struct TrayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

using EventListener = std::function<void(const ordered_json& payload)>;

// The popup's look where the desktop can give it: a translucent, blurred background (the material of a heads-up
// window, drawn as active even while the window is not) and rounded corners, on a clear window background.
struct WindowLook {
  std::string material = "hud";
  bool always_active = true;
  double effect_radius = 16.0;
  double corner_radius = 14.0;  // of the content, which is clipped to it
  bool clear_background = true;
  bool accepts_mouse_moved = true;
  bool operator==(const WindowLook&) const = default;
};

// Regular: an ordinary application with a Dock or taskbar entry. Accessory: a tray application without one.
enum class ActivationPolicy { Regular, Accessory };

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event to every page and to the back end's listeners. Callable from any thread; never blocks on
  // delivery to the pages. Listeners run on the emitting thread.
  virtual void emit(std::string_view event, const ordered_json& payload) = 0;

  // Queues a closure for the main thread. Callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;

  // The application data directory ($XDG_DATA_HOME/app.zuvra.desktop).
  virtual std::filesystem::path data_dir() const = 0;

  // Registers a back-end listener for a named event; it lives as long as the shell.
  void listen(std::string event, EventListener listener) {
    std::lock_guard<std::mutex> l(listeners_mutex_);
    listeners_[std::move(event)].push_back(std::move(listener));
  }

  // Asks the main loop to end with this exit code (the exit path runs the close-out first).
  virtual void request_exit(int /*code*/) {}
  // Asks the main loop to end and the program to start anew (after an update was installed). False when this shell
  // cannot start the program again (nothing is then asked of the loop).
  virtual bool request_restart() { return false; }

  virtual void set_activation_policy(ActivationPolicy /*policy*/) {}

  // Windows by label.
  virtual bool create_window(const WindowOptions& /*options*/) { return false; }
  virtual bool has_window(std::string_view /*label*/) const { return false; }
  virtual bool show_window(std::string_view /*label*/) { return false; }
  virtual bool hide_window(std::string_view /*label*/) { return false; }
  virtual bool close_window(std::string_view /*label*/) { return false; }
  virtual bool focus_window(std::string_view /*label*/) { return false; }
  virtual bool center_window(std::string_view /*label*/) { return false; }
  virtual bool move_window(std::string_view /*label*/, PhysicalPoint /*position*/) { return false; }
  virtual bool resize_window(std::string_view /*label*/, PhysicalSize /*size*/) { return false; }
  // Position and size in one step.
  virtual bool set_window_frame(std::string_view /*label*/, PhysicalPoint /*position*/, PhysicalSize /*size*/) {
    return false;
  }
  // Lets the user drag the window with the pointer button that is down now.
  virtual bool start_dragging(std::string_view /*label*/) { return false; }
  // Clicks pass through the window to what lies below.
  virtual bool set_ignore_cursor_events(std::string_view /*label*/, bool /*ignore*/) { return false; }
  // Whether the window may take the keyboard focus; one that may no longer and holds it gives it back to the window
  // that had it before.
  virtual bool set_window_focusable(std::string_view /*label*/, bool /*focusable*/) { return false; }
  // Whether the window floats above the others; answers whether it did before (nothing when there is no window).
  virtual std::optional<bool> set_always_on_top(std::string_view /*label*/, bool /*on_top*/) { return std::nullopt; }
  // Gives the window the look; false when the desktop has no such look (the window keeps the system's).
  virtual bool set_window_look(std::string_view /*label*/, const WindowLook& /*look*/) { return false; }
  // The labels of the open windows.
  virtual std::vector<std::string> window_labels() const { return {}; }
  virtual std::optional<bool> window_visible(std::string_view /*label*/) const { return std::nullopt; }
  virtual std::optional<double> window_scale(std::string_view /*label*/) const { return std::nullopt; }
  // Outer position and size.
  virtual std::optional<PhysicalPoint> window_position(std::string_view /*label*/) const { return std::nullopt; }
  virtual std::optional<PhysicalSize> window_size(std::string_view /*label*/) const { return std::nullopt; }
  // Called on the main thread with the new outer position each time the window moves, by the user or by the
  // program. A later handler for the same label replaces the earlier one.
  virtual void on_window_moved(std::string_view /*label*/, std::function<void(PhysicalPoint)> /*handler*/) {}

  // Monitors. `monitor_at` takes a point in logical points of the desktop.
  virtual std::optional<Monitor> primary_monitor() const { return std::nullopt; }
  virtual std::optional<Monitor> monitor_at(double /*x*/, double /*y*/) const { return std::nullopt; }
  virtual std::vector<Monitor> monitors() const { return {}; }

  // The tray icon, by identifier.
  virtual bool create_tray(TrayOptions /*options*/) { return false; }
  virtual bool has_tray(std::string_view /*id*/) const { return false; }
  virtual bool set_tray_image(std::string_view /*id*/, const TrayImage& /*image*/) { return false; }
  virtual bool set_tray_template(std::string_view /*id*/, bool /*template_image*/) { return false; }
  virtual bool set_tray_tooltip(std::string_view /*id*/, std::optional<std::string> /*tooltip*/) { return false; }
  virtual std::optional<TrayRect> tray_rect(std::string_view /*id*/) const { return std::nullopt; }

 protected:
  // For implementations of emit: runs the back end's listeners of `event` on the calling thread.
  void notify_listeners(std::string_view event, const ordered_json& payload) const {
    std::vector<EventListener> targets;
    {
      std::lock_guard<std::mutex> l(listeners_mutex_);
      auto it = listeners_.find(event);
      if (it == listeners_.end()) return;
      targets = it->second;
    }
    for (const auto& listener : targets) listener(payload);
  }

 private:
  mutable std::mutex listeners_mutex_;
  std::map<std::string, std::vector<EventListener>, std::less<>> listeners_;
};

}  // namespace zuvra
