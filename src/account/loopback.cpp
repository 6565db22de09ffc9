#include "account/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace zuvra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Zuvra</title></head><body style='margin:0;height:100vh;"
    "display:flex;align-items:center;justify-content:center;background:#0f0f12;color:#fff;font-family:-apple-system,"
    "system-ui,sans-serif'><div style='text-align:center'><div style='font-size:18px;font-weight:600'>Signed in to "
    "Zuvra</div><p style='opacity:.55;font-size:13px;margin-top:8px'>You can close this tab and return to the "
    "app.</p></div></body></html>";

constexpr std::string_view kNotSignedInPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Zuvra</title></head><body style='margin:0;height:100vh;"
    "display:flex;align-items:center;justify-content:center;background:#0f0f12;color:#fff;font-family:-apple-system,"
    "system-ui,sans-serif'><div style='text-align:center'><div style='font-size:18px;font-weight:600'>Sign-in did not "
    "complete</div><p style='opacity:.55;font-size:13px;margin-top:8px'>Return to the app and try again.</p></div>"
    "</body></html>";

// Connections served at once; a new one beyond this closes the oldest.
constexpr size_t kMaxConnections = 32;
// Out of descriptors with none of ours to close: how long the listener rests before it tries again.
constexpr auto kDescriptorRetry = std::chrono::seconds(1);

constexpr size_t kRequestBuffer = 4096;

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Reads whatever has already arrived (the rest of the request's head), so closing does not reset the connection
// under the reply.
void drain(int fd) {
  char buf[kRequestBuffer];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

std::string loopback_reply(bool signed_in) {
  const std::string_view page = signed_in ? kPage : kNotSignedInPage;
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

std::optional<std::string> code_from_request(std::string_view request) {
  const size_t eol = request.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = request.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  while (true) {
    line = trim_ascii(line);
    if (line.empty()) break;
    const size_t end = line.find_first_of(" \t");
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;
  const std::string_view target = words[1];
  const size_t q = target.find('?');
  if (q == std::string_view::npos || target.substr(0, q) != "/auth/callback") return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("code=")) {
      const std::string_view code = piece.substr(5);
      if (code.empty()) return std::nullopt;
      return std::string(code);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

LoopbackListener::LoopbackListener(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  // Lets a new attempt bind while connections of an earlier one linger in TIME_WAIT; a live listener on the port
  // still makes bind fail.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error_ = errno;
    ::close(fd);
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  fd_ = fd;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_), port_(other.port_) {}

namespace {

// One accepted connection and what it has sent so far.
struct Connection {
  int fd = -1;
  std::string request;
  Clock::time_point deadline;
  bool complete = false;  // the request line is in, the buffer is full or the peer stopped sending
};

// The connections being served; closes whatever is left when it goes.
class Connections {
 public:
  ~Connections() {
    for (const auto& c : list) ::close(c.fd);
  }
  std::vector<Connection> list;
};

void read_some(Connection& c) {
  char buf[kRequestBuffer];
  while (!c.complete) {
    const ssize_t n = ::recv(c.fd, buf, kRequestBuffer - c.request.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.complete = true;
      return;
    }
    c.request.append(buf, static_cast<size_t>(n));
    c.complete = c.request.size() >= kRequestBuffer || c.request.find('\n') != std::string::npos;
  }
}

}  // namespace

bool LoopbackListener::serve(const CallbackHandler& handler, std::chrono::milliseconds read_limit) {
  if (fd_ < 0) return false;
  Connections open;
  bool signed_in = false;

  // Answers the connection (after the exchange when it brought a code) and closes it.
  auto finish = [&](Connection& c) {
    const auto code = code_from_request(valid_utf8(c.request));
    const bool ok = code && handler.on_code(*code);
    drain(c.fd);
    write_all(c.fd, loopback_reply(ok));
    ::shutdown(c.fd, SHUT_WR);
    drain(c.fd);
    ::close(c.fd);
    c.fd = -1;
    if (ok) signed_in = true;
  };

  // Out of descriptors with no connection of ours to close: the listening socket rests until then (a descriptor
  // freed elsewhere), instead of being polled again at once.
  Clock::time_point rest_until{};

  while (!signed_in) {
    const auto deadline = handler.deadline();
    if (Clock::now() >= deadline) {
      if (handler.end_at_deadline()) break;
      continue;
    }
    const bool resting = Clock::now() < rest_until;
    // A listener resting is left out of the poll as a descriptor that is never ready.
    std::vector<pollfd> fds{{resting ? -1 : fd_, POLLIN, 0}};
    auto wake = resting ? std::min(deadline, rest_until) : deadline;
    for (const auto& c : open.list) {
      fds.push_back({c.fd, POLLIN, 0});
      wake = std::min(wake, c.deadline);
    }
    const int ready = ::poll(fds.data(), fds.size(), std::max(millis_until(wake), 1));
    if (ready < 0 && errno != EINTR) break;

    const auto now = Clock::now();
    for (size_t i = 0; i < open.list.size() && !signed_in; ++i) {
      Connection& c = open.list[i];
      if (fds[i + 1].revents != 0) read_some(c);
      if (c.complete || now >= c.deadline) finish(c);
    }
    std::erase_if(open.list, [](const Connection& c) { return c.fd < 0; });
    if (signed_in) break;

    if (ready > 0 && fds[0].revents != 0) {
      bool accept_failed = false;
      while (true) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
          // A client that gave up before it was accepted is no reason to stop waiting.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: the connection that has waited longest makes room, else the listener rests.
            if (open.list.empty()) {
              rest_until = Clock::now() + kDescriptorRetry;
              break;
            }
            finish(open.list.front());
            open.list.erase(open.list.begin());
            if (signed_in) break;
            continue;
          }
          accept_failed = errno != EAGAIN && errno != EWOULDBLOCK;
          break;
        }
        if (open.list.size() >= kMaxConnections) {
          finish(open.list.front());
          open.list.erase(open.list.begin());
          if (signed_in) {
            ::close(conn);
            break;
          }
        }
        open.list.push_back({conn, {}, Clock::now() + read_limit});
      }
      if (accept_failed) break;
    }
  }
  ::close(fd_);
  fd_ = -1;
  return signed_in;
}

std::optional<std::string> LoopbackListener::wait_for_code(const LoopbackTimes& times) {
  const auto deadline = Clock::now() + times.wait;
  std::optional<std::string> code;
  CallbackHandler handler{[deadline] { return deadline; },
                          [&code](const std::string& c) {
                            code = c;
                            return true;
                          }};
  serve(handler, times.read_limit);
  return code;
}

}  // namespace zuvra
