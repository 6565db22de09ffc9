// A small desktop for tests of the desktop shell: a window manager on a private X server, a fake
// StatusNotifierWatcher on the session bus, and what a test reads of the managed windows.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zuvra::testing {

// A program started with DISPLAY set (a window manager, xdotool); stopped and reaped when it goes out of scope.
class DisplayChild {
 public:
  DisplayChild(const std::vector<std::string>& argv, const std::string& display);
  ~DisplayChild();
  DisplayChild(const DisplayChild&) = delete;
  DisplayChild& operator=(const DisplayChild&) = delete;
  bool started() const { return pid_ > 0; }
  // Waits for it to end; its exit status (or -1).
  int wait();

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end with DISPLAY set; true when it exited with 0.
bool run_on_display(const std::vector<std::string>& argv, const std::string& display);

// Whether a program is on PATH.
bool have_program(const std::string& name);

// The test panel's height, in pixels.
inline constexpr int kPanelHeight = 30;

// What a test's panel may differ in.
struct PanelOptions {
  // Dark by the panel's own setting (as Debian's default panel is), whatever the GTK theme says.
  bool dark = false;
  // A clock at the right end; without it the tray is the panel's last plugin, at the right end.
  bool clock = true;
  // The GTK theme the panel draws with (GTK_THEME); empty: the one of the environment.
  std::string theme;
};

// xfce4-panel along the top of `display` with a tray (which hosts StatusNotifierItems from the session bus), as
// `options` say: its layout written where xfconf reads it ($XDG_CONFIG_HOME), and given to a settings daemon that
// runs already (it keeps what it read first); nothing without that folder or when the daemon does not take it.
std::unique_ptr<DisplayChild> start_xfce_panel(const std::string& display, const PanelOptions& options = {});

// Whether a name has an owner on the session bus ($DBUS_SESSION_BUS_ADDRESS).
bool on_session_bus(const std::string& name);

// The org.kde.StatusNotifierWatcher of a test: owns the name on the session bus ($DBUS_SESSION_BUS_ADDRESS),
// records the items that register and counts their NewIcon signals; can click the items.
class FakeWatcher {
 public:
  FakeWatcher();
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // Owns the watcher's name (false when there is no session bus or the name is not had within a few seconds).
  bool start();
  // Gives the name up (as a panel that quits).
  void stop();

  // The bus name of the item that registered last, waiting up to `patience` for one.
  std::optional<std::string> wait_item(std::chrono::milliseconds patience);
  int registrations() const { return registrations_.load(); }
  int new_icons() const { return new_icons_.load(); }

  // The item's first IconPixmap (width, height, ARGB bytes), read now.
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> argb;
  };
  std::optional<Pixmap> icon(const std::string& item);
  std::optional<std::string> tooltip(const std::string& item);
  // The names of the item's properties as one read of them all gives them, in its order.
  std::optional<std::vector<std::string>> property_names(const std::string& item);
  bool call(const std::string& item, const std::string& method, int x, int y);

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::atomic<int> registrations_{0};
  std::atomic<int> new_icons_{0};
};

// What a test reads of the windows on an X server.
class WindowInspector {
 public:
  explicit WindowInspector(const std::string& display);
  ~WindowInspector();
  WindowInspector(const WindowInspector&) = delete;
  WindowInspector& operator=(const WindowInspector&) = delete;
  bool ok() const { return c_ != nullptr; }

  struct Info {
    xcb_window_t id = XCB_NONE;
    std::string title;
    int x = 0, y = 0;  // on the root window
    int width = 0, height = 0;
    bool viewable = false;
    std::vector<std::string> states;  // _NET_WM_STATE atom names
    std::vector<std::string> types;   // _NET_WM_WINDOW_TYPE atom names
  };
  // The viewable client windows of a process (by _NET_WM_PID), walking the whole window tree.
  std::vector<Info> windows_of(pid_t pid);
  // How many distinct colours the window shows now (1 for a blank window; 0 when it cannot be read).
  size_t colours(xcb_window_t w);
  // The root window's _NET_ACTIVE_WINDOW (XCB_NONE when unset).
  xcb_window_t active_window();
  // A list of 32-bit values on the root window (_NET_WORKAREA: x, y, width, height of each desktop;
  // _NET_CLIENT_LIST_STACKING: the managed windows from the bottom up); empty when unset.
  std::vector<uint32_t> root_cardinals(const std::string& property);
  // A list of 32-bit values on a window (_NET_FRAME_EXTENTS: left, right, top, bottom); empty when unset.
  std::vector<uint32_t> cardinals(xcb_window_t w, const std::string& property);
  // The screen's pixels (0xRRGGBB) in a rectangle, row by row, as a person sees them; the part off the screen is
  // left out (its size in `width`/`height`).
  struct Pixels {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint32_t> rgb;
  };
  Pixels screen(int x, int y, int width, int height);
  // Whether a client owns the selection (_NET_WM_CM_S0: a compositor runs).
  bool selection_owned(const std::string& name);
  // The depth of a window's visual (32 for a see-through one).
  int depth(xcb_window_t w);

  // What the screen shows in a rectangle, as 8-bit RGB rows from the top (empty when it cannot be read).
  struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::array<uint8_t, 3> at(int x, int y) const {
      const size_t i = (static_cast<size_t>(y) * width + x) * 3;
      return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
  };
  Picture grab(int x, int y, int width, int height);

 private:
  std::string atom_name(xcb_atom_t a);
  xcb_atom_t atom(const std::string& name);
  void collect(xcb_window_t w, pid_t pid, std::vector<Info>& out);
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
};

// Writes a picture as a PNG file; false when it cannot.
bool write_png(const std::string& path, const WindowInspector::Picture& picture);

// Polls `check` every 50 ms until it holds or `patience` runs out.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds patience = std::chrono::seconds(20));

}  // namespace zuvra::testing
