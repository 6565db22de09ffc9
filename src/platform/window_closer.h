// Closing an application the polite way: its windows are asked to close, as the close button of a window manager
// would ask them. The application may save its work or refuse; it is never killed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zuvra {

class WindowCloser {
 public:
  virtual ~WindowCloser() = default;
  // Asks every top-level window of the application with that name to close; the number of windows asked.
  // Windows of this process are never asked. Safe to call from any thread.
  virtual size_t close_app_windows(std::string_view app_name) = 0;
};

struct X11WindowCloserOptions {
  std::string display;  // empty: $DISPLAY
  // Folders searched for desktop entries, to name windows as the foreground source does; empty: the XDG folders.
  std::vector<std::filesystem::path> application_dirs;
};

// The X11 closer: the top-level windows are the window manager's _NET_CLIENT_LIST (else the root's children),
// each named from its _NET_WM_PID and WM_CLASS like the frontmost window; a matching window gets a
// _NET_CLOSE_WINDOW request sent to the root window, for the window manager to carry out.
std::unique_ptr<WindowCloser> make_x11_window_closer(X11WindowCloserOptions options = {});

}  // namespace zuvra
