// One connection to the X server for a platform source: made on first use, dropped when the server goes away, hangs
// or breaks the connection, and made again on a later call. Replies are waited for with a time limit, so a server
// that stops answering cannot stall the caller for long. Not for concurrent use.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zuvra {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

class XcbConnection {
 public:
  static constexpr std::chrono::milliseconds kReplyTimeout{1'000};

  // `display` empty: $DISPLAY. The atoms are interned at each connection, in the order given.
  XcbConnection(std::string display, std::vector<std::string> atom_names = {});
  ~XcbConnection();
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  // The live connection, connecting when there is none; null when no X server can be reached.
  xcb_connection_t* get();
  bool alive() const { return c_ != nullptr; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(size_t i) const { return atoms_[i]; }

  // The reply to a request sent on this connection, or null: an error reply, or the connection was dropped (see
  // alive()). Drops the connection when it broke or no reply came in time.
  template <class T>
  XcbReply<T> reply(unsigned int sequence) {
    return XcbReply<T>(static_cast<T*>(wait_reply(sequence)));
  }

  void drop();

  // Events the source asked for are handed to this as they are read; others are dropped.
  void on_event(std::function<void(const xcb_generic_event_t&)> handler) { on_event_ = std::move(handler); }
  // Counts the connections made: a new value means the server state known before is gone.
  uint64_t generation() const { return generation_; }

 private:
  void* wait_reply(unsigned int sequence);

  std::string display_;
  std::vector<std::string> atom_names_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  std::vector<xcb_atom_t> atoms_;
  std::function<void(const xcb_generic_event_t&)> on_event_;
  uint64_t generation_ = 0;
};

}  // namespace zuvra
