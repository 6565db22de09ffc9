/*
 * Keeps an X connection that get() repairs on demand: it drains queued events, and if the
 * connection has failed, drops it and opens another in the same call. Opening picks the screen and
 * interns the atoms through the same reply path callers use. That path polls the socket against a
 * deadline and drops the connection on a break or timeout, leaving the next get() to reconnect.
 */
#include "platform/linux/xcb_connection.h"

#include <poll.h>
#include <xcb/xcbext.h>

#include <cerrno>

namespace zuvra {

XcbConnection::XcbConnection(std::string display, std::vector<std::string> atom_names)
    : display_(std::move(display)), atom_names_(std::move(atom_names)) {}

XcbConnection::~XcbConnection() { drop(); }

void XcbConnection::drop() {
  if (c_ != nullptr) xcb_disconnect(c_);
  c_ = nullptr;
  root_ = XCB_NONE;
}

xcb_connection_t* XcbConnection::get() {
  if (c_ != nullptr) {
    if (!xcb_connection_has_error(c_)) {
      // Events are read without a round trip; those nobody asked for (MappingNotify reaches every client) would
      // pile up in the queue: they are dropped.
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        if (on_event_) on_event_(*e);
        std::free(e);
      }
      // Checked again because reading events may be what reveals a broken connection.
      if (!xcb_connection_has_error(c_)) return c_;
    }
    drop();
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) {
    // xcb_connect returns an object even on failure, and it must still be released.
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // For display ":0.1" screen_number is 1, so the iterator advances once.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  // Set before interning, since reply() works on c_.
  c_ = c;
  root_ = it.data->root;
  ++generation_;
  std::vector<unsigned int> cookies;
  // All requests go out before any reply is awaited, so the atoms share one round trip.
  for (const auto& name : atom_names_) {
    cookies.push_back(xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()).sequence);
  }
  atoms_.assign(atom_names_.size(), XCB_NONE);
  for (size_t i = 0; i < cookies.size(); ++i) {
    auto r = reply<xcb_intern_atom_reply_t>(cookies[i]);
    if (!r) {
      // An error reply leaves the connection open, so it is dropped here; a second drop does
      // nothing.
      drop();
      return nullptr;
    }
    atoms_[i] = r->atom;
  }
  return c_;
}

void* XcbConnection::wait_reply(unsigned int sequence) {
  if (c_ == nullptr) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  // Requests may still sit in the output buffer, and no reply would come for them.
  xcb_flush(c_);
  while (true) {
    void* r = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c_, sequence, &r, &error) != 0) {
      std::free(error);
      if (xcb_connection_has_error(c_)) {
        std::free(r);
        drop();
        return nullptr;
      }
      return r;
    }
    if (xcb_connection_has_error(c_)) {
      drop();
      return nullptr;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      drop();
      return nullptr;
    }
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    // A timeout or EINTR loops back, checking for the reply once more before the deadline.
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      drop();
      return nullptr;
    }
  }
}

}  // namespace zuvra
