// The least a tracker can do once a second on X11: read the active window's title, process id and class from the
// server, and the owner's executable path. The yardstick for the program's idle CPU time (bench/program_figures).
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// One round trip to the server. The 0 asks it to create an atom that does not exist yet, so
// XCB_NONE comes back only when the request itself failed.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

}  // namespace

int main() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  // xcb_connect does not return null on failure; the connection object carries the error.
  if (xcb_connection_has_error(c)) return 1;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // An atom keeps its number while the server runs, so these lookups stay outside the loop and add
  // nothing to a pass.
  const xcb_atom_t active = intern(c, "_NET_ACTIVE_WINDOW");
  const xcb_atom_t net_name = intern(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  const xcb_atom_t net_pid = intern(c, "_NET_WM_PID");
  size_t seen = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The last argument counts 4-byte units: 1 is enough for a single window id.
    auto* a = xcb_get_property_reply(c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
    // A property that is not set gives a reply of length 0, so both a failed request and no active
    // window end the pass here.
    if (a == nullptr || xcb_get_property_value_length(a) < 4) {
      std::free(a);
      continue;
    }
    xcb_window_t w = 0;
    std::memcpy(&w, xcb_get_property_value(a), 4);
    std::free(a);
    // All four requests go out before a reply is awaited, so they share about one round trip
    // instead of taking four. A limit of 1024 units lets up to 4096 bytes of a title through.
    const auto q_net = xcb_get_property(c, 0, w, net_name, utf8, 0, 1024);
    const auto q_name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    const auto q_pid = xcb_get_property(c, 0, w, net_pid, XCB_ATOM_CARDINAL, 0, 1);
    const auto q_class = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
    uint32_t pid = 0;
    for (auto q : {q_net, q_name, q_pid, q_class}) {
      auto* r = xcb_get_property_reply(c, q, nullptr);
      if (r != nullptr) {
        seen += static_cast<size_t>(xcb_get_property_value_length(r));
        // The sequence number tells which of the four replies is the process id. Without that
        // property pid stays 0.
        if (q.sequence == q_pid.sequence && xcb_get_property_value_length(r) >= 4) {
          std::memcpy(&pid, xcb_get_property_value(r), 4);
        }
      }
      std::free(r);
    }
    char exe[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating zero, so only the count n is used. It is -1 when the link can't
    // be read, and then nothing is added.
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof(exe));
    seen += n > 0 ? static_cast<size_t>(n) : 0;
  }
}
