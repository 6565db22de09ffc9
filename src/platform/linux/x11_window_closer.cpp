// Closing an application's windows on X11: a _NET_CLOSE_WINDOW request a window, sent to the root window as a pager
// would send it. The window manager then asks the application (WM_DELETE_WINDOW), which may still refuse.
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/linux/desktop_entries.h"
#include "platform/linux/xcb_connection.h"
#include "platform/window_closer.h"

namespace zuvra {

namespace {

enum Atom : size_t { kNetClientList, kNetWmPid, kNetCloseWindow };

constexpr uint32_t kMaxWindows = 4096;
constexpr uint32_t kMaxClassWords = 256;
// EWMH source indication: a pager or another tool acting for the user.
constexpr uint32_t kSourcePager = 2;

std::vector<xcb_window_t> window_list(const xcb_get_property_reply_t* r) {
  if (r == nullptr || r->type != XCB_ATOM_WINDOW || r->format != 32) return {};
  const auto n = static_cast<size_t>(xcb_get_property_value_length(r)) / 4;
  std::vector<xcb_window_t> out(n);
  if (n > 0) std::memcpy(out.data(), xcb_get_property_value(r), n * 4);
  return out;
}

class X11WindowCloser final : public WindowCloser {
 public:
  explicit X11WindowCloser(X11WindowCloserOptions o)
      : conn_(std::move(o.display), {"_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_CLOSE_WINDOW"}),
        entries_(o.application_dirs.empty() ? xdg_application_dirs() : std::move(o.application_dirs)) {}

  size_t close_app_windows(std::string_view app_name) override {
    if (app_name.empty()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    xcb_connection_t* c = conn_.get();
    if (c == nullptr) return 0;
    const std::vector<xcb_window_t> windows = top_level_windows(c);

    struct Asked {
      xcb_window_t window;
      unsigned pid, cls;
    };
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (xcb_window_t w : windows) {
      asked.push_back({w, xcb_get_property(c, 0, w, conn_.atom(kNetWmPid), XCB_ATOM_CARDINAL, 0, 1).sequence,
                       xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kMaxClassWords).sequence});
    }
    const auto own_pid = static_cast<uint32_t>(::getpid());
    size_t sent = 0;
    for (const Asked& a : asked) {
      const auto pid_r = conn_.reply<xcb_get_property_reply_t>(a.pid);
      const auto class_r = conn_.reply<xcb_get_property_reply_t>(a.cls);
      if (!conn_.alive()) return sent;
      if (!pid_r || !class_r) continue;  // the window is gone
      uint32_t pid = 0;
      if (pid_r->type == XCB_ATOM_CARDINAL && pid_r->format == 32 && xcb_get_property_value_length(pid_r.get()) >= 4) {
        std::memcpy(&pid, xcb_get_property_value(pid_r.get()), sizeof pid);
      }
      if (pid == own_pid) continue;
      std::string_view cls;
      if (class_r->format == 8) {
        cls = {static_cast<const char*>(xcb_get_property_value(class_r.get())),
               static_cast<size_t>(xcb_get_property_value_length(class_r.get()))};
      }
      if (window_app_name(entries_, exe_of(pid), split_wm_class(cls)) != app_name) continue;
      ask_to_close(c, a.window);
      ++sent;
    }
    // One round trip, so the server has delivered every request before this returns.
    if (sent > 0) conn_.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c).sequence);
    return sent;
  }

 private:
  // The window manager's list of client windows; without a window manager, the root's children.
  std::vector<xcb_window_t> top_level_windows(xcb_connection_t* c) {
    const auto list = conn_.reply<xcb_get_property_reply_t>(
        xcb_get_property(c, 0, conn_.root(), conn_.atom(kNetClientList), XCB_ATOM_WINDOW, 0, kMaxWindows).sequence);
    std::vector<xcb_window_t> windows = window_list(list.get());
    if (!windows.empty() || !conn_.alive()) return windows;
    const auto tree = conn_.reply<xcb_query_tree_reply_t>(xcb_query_tree(c, conn_.root()).sequence);
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return {children, children + xcb_query_tree_children_length(tree.get())};
  }

  void ask_to_close(xcb_connection_t* c, xcb_window_t window) {
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = conn_.atom(kNetCloseWindow);
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = kSourcePager;
    xcb_send_event(c, 0, conn_.root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
  }

  std::mutex mutex_;
  XcbConnection conn_;
  DesktopEntries entries_;
};

}  // namespace

std::unique_ptr<WindowCloser> make_x11_window_closer(X11WindowCloserOptions options) {
  return std::make_unique<X11WindowCloser>(std::move(options));
}

}  // namespace zuvra
