// The HTTP listener on the loopback address that receives the browser's redirect after sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuvra {

inline constexpr uint16_t kLoopbackPort = 54545;

struct LoopbackTimes {
  std::chrono::milliseconds wait{180'000};      // the whole wait for the redirect
  std::chrono::milliseconds read_limit{5'000};  // one connection's time to send its request line
};

// The page the browser is answered with, with its HTTP head: the signed-in page when the callback's code was
// exchanged, else a page that says sign-in did not complete.
std::string loopback_reply(bool signed_in = true);

// The code of a "GET /auth/callback?...code=..." request (the first "code=" piece of the query, verbatim), or
// nothing for any other request, a missing or empty code, or a request line that is not complete.
std::optional<std::string> code_from_request(std::string_view request);

// What the listener asks of its owner while it waits.
struct CallbackHandler {
  using Clock = std::chrono::steady_clock;
  // The end of the wait. Asked again whenever the listener waits, so it may move later.
  std::function<Clock::time_point()> deadline;
  // A callback brought this code; true when it signed the user in (the wait ends), false when the code was refused
  // (the browser is told so and the wait goes on). Runs on the listener's thread; other connections wait meanwhile.
  std::function<bool(const std::string& code)> on_code;
  // The deadline has passed: true ends the wait. False when the deadline moved meanwhile (the wait goes on).
  std::function<bool()> end_at_deadline = [] { return true; };
};

class LoopbackListener {
 public:
  // Binds 127.0.0.1:port (0 picks a free port) and listens. On failure listening() is false and bind_error()
  // holds the errno (EADDRINUSE when another listener has the port).
  explicit LoopbackListener(uint16_t port);
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  LoopbackListener& operator=(LoopbackListener&&) = delete;

  bool listening() const { return fd_ >= 0; }
  int bind_error() const { return error_; }
  uint16_t port() const { return port_; }

  // Serves connections side by side, each with its own read limit, so an idle or slow client holds up nobody
  // else. A connection whose request line brings a code is handed to on_code and then answered with the outcome;
  // every other connection is answered with the not-signed-in page once its request line is complete, its peer
  // stops sending or its read limit passes. Returns true when on_code signed the user in, false when the wait ran
  // out or accepting failed. The listener is closed when this returns.
  bool serve(const CallbackHandler& handler, std::chrono::milliseconds read_limit);

  // serve() until the first code, which is accepted as it is: the code, or nothing when the wait ran out.
  std::optional<std::string> wait_for_code(const LoopbackTimes& times);

 private:
  int fd_ = -1;
  int error_ = 0;
  uint16_t port_ = 0;
};

}  // namespace zuvra
