// The frontmost-window facility: which window the user has in front, and the application that owns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zuvra {

struct ActiveWindow {
  std::string title;     // the window's title (may be empty)
  std::string app_name;  // the owning application's name as a person knows it (may be empty)
  std::string path;      // the owning application's executable, as the system reports it (bytes, may be empty)
  uint32_t pid = 0;      // the owning process; 0 when unknown
  // What the application is, whatever its name reads in the user's language (each may be empty): the matching
  // desktop entry's file id and StartupWMClass, and the window's WM_CLASS class and instance.
  std::string desktop_id;
  std::string startup_wm_class;
  std::string wm_class;
  std::string wm_instance;
};

class ForegroundSource {
 public:
  virtual ~ForegroundSource() = default;
  // The active window, or nothing when there is no frontmost window (or no desktop to ask).
  virtual std::optional<ActiveWindow> active_window() = 0;
};

struct X11ForegroundOptions {
  std::string display;  // empty: $DISPLAY
  // Folders searched for desktop entries (each an "applications" folder); empty: the XDG data folders.
  std::vector<std::filesystem::path> application_dirs;
};

// The X11 source: the root window's _NET_ACTIVE_WINDOW and the window's _NET_WM_NAME (or WM_NAME), _NET_WM_PID and
// WM_CLASS; the path from /proc/<pid>/exe; the name from the matching desktop entry, else the window class. One
// display connection is kept and made again after the server went away. Not for concurrent use.
std::unique_ptr<ForegroundSource> make_x11_foreground_source(X11ForegroundOptions options = {});

}  // namespace zuvra
