#include "account/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

constexpr size_t kRequestBuffer = 4096;

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Reads until the request line is complete, the buffer is full, the peer stops sending or the deadline passes.
std::string read_request(int fd, Clock::time_point deadline) {
  std::string request;
  char buf[kRequestBuffer];
  while (request.size() < kRequestBuffer && request.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, millis_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, buf, kRequestBuffer - request.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  return request;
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

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string loopback_reply() {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      kPage.size(), kPage);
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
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

std::optional<std::string> LoopbackListener::wait_for_code(const LoopbackTimes& times) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + times.wait;
  std::optional<std::string> code;
  while (!code) {
    const int left = millis_until(deadline);
    if (left == 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // A client that gave up before it was accepted is no reason to stop waiting.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    const auto read_deadline = std::min(deadline, Clock::now() + times.read_limit);
    const std::string request = valid_utf8(read_request(conn, read_deadline));
    drain(conn);
    write_all(conn, loopback_reply());
    ::shutdown(conn, SHUT_WR);
    drain(conn);
    ::close(conn);
    code = code_from_request(request);
  }
  ::close(fd_);
  fd_ = -1;
  return code;
}

}  // namespace zuvra
