// Two round trips for the list, then one batch of requests for every listed window.
#include <sys/utsname.h>

#include <cstring>
#include <set>

#include "platform/app_windows.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/xcb_connection.h"
#include "platform/process_guard.h"

namespace zuvra {

namespace {

enum Atom : size_t { kClientList, kWindowType, kTypeNormal, kWmPid };

constexpr uint32_t kMaxClients = 4096;
constexpr uint32_t kMaxTypes = 32;
constexpr uint32_t kMaxClassWords = 256;

std::vector<uint32_t> words(const xcb_get_property_reply_t* r, xcb_atom_t type) {
  if (r == nullptr || r->type != type || r->format != 32) return {};
  const auto n = static_cast<size_t>(xcb_get_property_value_length(r)) / 4;
  std::vector<uint32_t> out(n);
  if (n > 0) std::memcpy(out.data(), xcb_get_property_value(r), n * 4);
  return out;
}

constexpr uint32_t kMaxMachineWords = 64;

// This host's name as clients write it in WM_CLIENT_MACHINE; empty when unknown.
std::string this_host() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

std::string client_machine(const xcb_get_property_reply_t* r) {
  if (r == nullptr || r->format != 8 || r->type == XCB_NONE) return {};
  const std::string_view bytes(static_cast<const char*>(xcb_get_property_value(r)),
                               static_cast<size_t>(xcb_get_property_value_length(r)));
  return std::string(bytes.substr(0, bytes.find('\0')));
}

}  // namespace

std::vector<WindowApp> window_apps(const std::string& display) {
  XcbConnection conn(display, {"_NET_CLIENT_LIST", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_PID"});
  xcb_connection_t* c = conn.get();
  if (c == nullptr) return {};
  const auto list = conn.reply<xcb_get_property_reply_t>(
      xcb_get_property(c, 0, conn.root(), conn.atom(kClientList), XCB_ATOM_WINDOW, 0, kMaxClients).sequence);
  const std::vector<uint32_t> clients = words(list.get(), XCB_ATOM_WINDOW);

  struct Asked {
    unsigned type, transient, pid, klass, machine;
  };
  std::vector<Asked> asked;
  for (uint32_t w : clients) {
    asked.push_back(
        {xcb_get_property(c, 0, w, conn.atom(kWindowType), XCB_ATOM_ATOM, 0, kMaxTypes).sequence,
         xcb_get_property(c, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1).sequence,
         xcb_get_property(c, 0, w, conn.atom(kWmPid), XCB_ATOM_CARDINAL, 0, 1).sequence,
         xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kMaxClassWords).sequence,
         xcb_get_property(c, 0, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxMachineWords)
             .sequence});
  }
  const std::string here = this_host();

  DesktopEntries entries(xdg_application_dirs());
  std::vector<WindowApp> out;
  std::set<int32_t> seen;
  for (const Asked& a : asked) {
    const auto type = conn.reply<xcb_get_property_reply_t>(a.type);
    const auto transient = conn.reply<xcb_get_property_reply_t>(a.transient);
    const auto pid = conn.reply<xcb_get_property_reply_t>(a.pid);
    const auto klass = conn.reply<xcb_get_property_reply_t>(a.klass);
    const auto machine = conn.reply<xcb_get_property_reply_t>(a.machine);
    if (!conn.alive()) return {};
    if (!type || !transient || !pid || !klass || !machine) continue;  // the window went away meanwhile
    // A process id means a process of this host only when the window says it was made here: a window of a client
    // on another machine (or in another namespace) may carry any number, and never names one of ours.
    if (here.empty() || client_machine(machine.get()) != here) continue;
    const std::vector<uint32_t> types = words(type.get(), XCB_ATOM_ATOM);
    // Without a type, a window is normal unless it is transient for another (a dialog).
    const bool normal = types.empty() ? words(transient.get(), XCB_ATOM_WINDOW).empty()
                                      : types.front() == conn.atom(kTypeNormal);
    if (!normal) continue;
    const std::vector<uint32_t> pids = words(pid.get(), XCB_ATOM_CARDINAL);
    if (pids.empty() || pids.front() <= 1 || pids.front() > INT32_MAX) continue;
    const auto p = static_cast<int32_t>(pids.front());
    if (!same_user(p) || !seen.insert(p).second) continue;
    const std::string exe = exe_of(static_cast<uint32_t>(p));
    std::string_view class_bytes;
    if (klass->format == 8) {
      class_bytes = {static_cast<const char*>(xcb_get_property_value(klass.get())),
                     static_cast<size_t>(xcb_get_property_value_length(klass.get()))};
    }
    out.push_back(WindowApp{p, window_app_name(entries, exe, split_wm_class(class_bytes)), exe});
  }
  return out;
}

}  // namespace zuvra

namespace zuvra {

std::optional<bool> input_grabbed_elsewhere(const std::string& display) {
  XcbConnection conn(display);
  xcb_connection_t* c = conn.get();
  if (c == nullptr) return std::nullopt;
  const auto keyboard = conn.reply<xcb_grab_keyboard_reply_t>(
      xcb_grab_keyboard(c, 0, conn.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC).sequence);
  const auto pointer = conn.reply<xcb_grab_pointer_reply_t>(
      xcb_grab_pointer(c, 0, conn.root(), 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                       XCB_CURRENT_TIME).sequence);
  if (!conn.alive()) return std::nullopt;
  auto held = [](uint8_t status) {
    return status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
  };
  const bool grabbed = (keyboard && held(keyboard->status)) || (pointer && held(pointer->status));
  xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  xcb_flush(c);
  return grabbed;
}

std::string process_exe(int32_t pid) { return pid > 0 ? exe_of(static_cast<uint32_t>(pid)) : std::string(); }

}  // namespace zuvra
