// A private X server (Xvfb) for tests, and windows on it that carry the properties a window manager would read.
// There is no window manager: the test sets the root's _NET_ACTIVE_WINDOW itself.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zuvra::testing {

class XvfbServer {
 public:
  // Whether Xvfb is installed (tests skip without it).
  static bool installed();

  XvfbServer() = default;
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts a server on a free display number it picks itself (the lowest), or on `number` (false when that one is
  // taken); returns once it accepts clients.
  bool start(std::optional<int> number = std::nullopt);
  void stop();
  // Stops and continues the server process (a server that no longer answers).
  void pause();
  void resume();
  int number() const { return number_; }
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  pid_t pid_ = -1;
  int number_ = -1;
};

// A connection that makes windows and sets their properties.
class XDesktop {
 public:
  explicit XDesktop(const std::string& display);
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;
  bool ok() const { return c_ != nullptr; }

  xcb_window_t create_window();
  void destroy_window(xcb_window_t w);
  void set_utf8(xcb_window_t w, const std::string& property, const std::string& value);  // UTF8_STRING
  void set_latin1(xcb_window_t w, const std::string& property, const std::string& value);  // STRING
  // CARDINAL; _NET_WM_PID also sets WM_CLIENT_MACHINE to this host, as toolkits do.
  void set_cardinal(xcb_window_t w, const std::string& property, uint32_t value);
  void set_class(xcb_window_t w, const std::string& instance, const std::string& wm_class);
  void set_atoms(xcb_window_t w, const std::string& property, const std::vector<std::string>& atom_names);  // ATOM[]
  void set_transient_for(xcb_window_t w, xcb_window_t owner);
  // The root's _NET_CLIENT_LIST, as a window manager keeps it.
  void set_client_list(const std::vector<xcb_window_t>& windows);
  // Names the window in the root's _NET_ACTIVE_WINDOW (XCB_NONE: no active window), as a window manager would.
  void set_active(xcb_window_t w);
  // Grabs the keyboard for this connection (as a menu or a drag does); true when the grab was had.
  bool grab_keyboard();
  void remove_active();
  void sync();

 private:
  xcb_atom_t atom(const std::string& name);
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
};

}  // namespace zuvra::testing
