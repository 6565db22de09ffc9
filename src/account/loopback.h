// The one-shot HTTP listener on the loopback address that receives the browser's redirect after sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuvra {

inline constexpr uint16_t kLoopbackPort = 54545;

struct LoopbackTimes {
  std::chrono::milliseconds wait{180'000};      // the whole wait for the redirect
  std::chrono::milliseconds read_limit{10'000};  // one connection's time to send its request line
};

// The page every connection to the listener gets, with its HTTP head.
std::string loopback_reply();

// The code of a "GET /auth/callback?...code=..." request (the first "code=" piece of the query, verbatim), or
// nothing for any other request, a missing or empty code, or a request line that is not complete.
std::optional<std::string> code_from_request(std::string_view request);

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

  // Answers every connection with the reply page until one brings a code, the wait runs out or accepting fails.
  // A connection that does not complete its request line within the read limit is answered and closed. The
  // listener is closed when this returns.
  std::optional<std::string> wait_for_code(const LoopbackTimes& times);

 private:
  int fd_ = -1;
  int error_ = 0;
  uint16_t port_ = 0;
};

}  // namespace zuvra
