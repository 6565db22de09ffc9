#include "base/http_loopback.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/text.h"

namespace zuvra {

namespace {

using Clock = std::chrono::steady_clock;

// What one attempt at a request saw, to name its failure with libcurl's code.
struct Wire {
  Clock::time_point deadline = Clock::time_point::max();          // the request's total limit
  Clock::time_point connect_deadline = Clock::time_point::max();  // and the connect limit
  bool fresh = false;        // connected for this attempt rather than over a kept connection
  int connect_code = 0;      // the code of a failed connect
  size_t received = 0;       // bytes read from the server
  bool head_read = false;    // the status line and headers are in
  bool over_limit = false;   // the body grew past kHttpBodyLimit
  bool timed_out = false;
  bool peer_closed = false;  // the server ended its side
  bool recv_failed = false;
  bool send_failed = false;
};

// Waits until the socket is ready for `events`; false when the deadline passes first (marked on the wire) or the
// wait fails.
bool wait_ready(int fd, short events, Clock::time_point deadline, Wire& wire) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      wire.timed_out = true;
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The socket as cpp-httplib's client reads and writes it: every wait ends at the request's deadline, so that a
// server that answers too slowly, or trickles its answer, ends in a time-out near the total limit.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, Wire& wire) : fd_(fd), wire_(wire) {}

  bool is_readable() const override { return off_ < len_ || wait_ready(fd_, POLLIN, wire_.deadline, wire_); }
  bool is_writable() const override { return wait_ready(fd_, POLLOUT, wire_.deadline, wire_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      const ssize_t n = receive();
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buffer_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd_, POLLOUT, wire_.deadline, wire_)) continue;
      if (!wire_.timed_out) wire_.send_failed = true;
      return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t receive() {
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (n > 0) {
        wire_.received += static_cast<size_t>(n);
        return n;
      }
      if (n == 0) {
        wire_.peer_closed = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd_, POLLIN, wire_.deadline, wire_)) continue;
      if (!wire_.timed_out) wire_.recv_failed = true;
      return -1;
    }
  }

  int fd_;
  Wire& wire_;
  char buffer_[16 * 1024];
  size_t off_ = 0;
  size_t len_ = 0;
};

struct Peer {
  sockaddr_storage addr{};
  socklen_t size = 0;
};

Peer peer(int family, const std::string& text, uint16_t port) {
  Peer p;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&p.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &a->sin_addr);
    p.size = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&p.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
    p.size = sizeof(sockaddr_in6);
  }
  return p;
}

// The addresses to try, in order: "localhost" is this machine whatever the resolver says, as to libcurl.
std::vector<Peer> peers_of(const LoopbackAddress& to) {
  if (iequals_ascii(to.host, "localhost")) return {peer(AF_INET, "127.0.0.1", to.port), peer(AF_INET6, "::1", to.port)};
  if (to.host.starts_with('[')) return {peer(AF_INET6, to.host.substr(1, to.host.size() - 2), to.port)};
  return {peer(AF_INET, to.host, to.port)};
}

// A socket connected to the address, or -1 with the failure's code on the wire.
int connect_to(const LoopbackAddress& to, Wire& wire) {
  wire.connect_code = CURLE_COULDNT_CONNECT;
  for (const Peer& p : peers_of(to)) {
    const int fd = ::socket(p.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&p.addr), p.size);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      if (wait_ready(fd, POLLOUT, std::min(wire.deadline, wire.connect_deadline), wire)) {
        int error = 0;
        socklen_t size = sizeof error;
        rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
      } else if (wire.timed_out) {
        ::close(fd);
        wire.connect_code = CURLE_OPERATION_TIMEDOUT;
        return -1;
      }
    }
    if (rc == 0) {
      wire.connect_code = 0;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// libcurl's code for a failed attempt.
int failure_code(const Wire& w) {
  if (w.connect_code != 0) return w.connect_code;
  if (w.over_limit) return CURLE_WRITE_ERROR;
  if (w.timed_out) return CURLE_OPERATION_TIMEDOUT;
  if (w.send_failed) return CURLE_SEND_ERROR;
  if (w.recv_failed) return CURLE_RECV_ERROR;
  if (w.received == 0) return CURLE_GOT_NOTHING;
  if (!w.head_read) return CURLE_WEIRD_SERVER_REPLY;              // no status line and headers that read as HTTP
  return w.peer_closed ? CURLE_PARTIAL_FILE : CURLE_RECV_ERROR;  // the body cut short, or chunks that do not parse
}

// A kept connection that gave nothing back had been closed by the server before it took the request: the request
// goes once more over a new connection, as libcurl does. One that got any answer, timed out, or went over a new
// connection is not sent again.
bool worth_retrying(const Wire& w) { return !w.fresh && w.received == 0 && !w.timed_out && !w.over_limit; }

// The request as libcurl sends it: the caller's headers ("Name:" with no value sends none, as libcurl's way to
// drop one), the Host as the address writes it, libcurl's User-Agent and Accept unless the caller gives them, and
// with a body its length and, unless the caller names one, libcurl's form type.
httplib::Request to_request(const HttpRequest& request, const LoopbackAddress& to) {
  httplib::Request req;
  req.method = request.method;
  req.path = to.target;
  for (const std::string& line : request.headers) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    if (!value.empty()) req.headers.emplace(line.substr(0, colon), std::string(value));
  }
  auto add = [&req](const char* name, std::string value) {
    if (!req.has_header(name)) req.headers.emplace(name, std::move(value));
  };
  add("Host", to.port == 80 ? to.host : to.host + ":" + std::to_string(to.port));
  add("User-Agent", "zuvra/" ZUVRA_VERSION);
  add("Accept", "*/*");
  if (request.body || request.method == "POST") {
    req.body = request.body.value_or("");
    add("Content-Type", "application/x-www-form-urlencoded");
    // cpp-httplib gives the length itself, but not that of an empty body outside POST, PUT and PATCH.
    if (req.body.empty() && req.method != "POST" && req.method != "PUT" && req.method != "PATCH") {
      add("Content-Length", "0");
    }
  }
  return req;
}

}  // namespace

// cpp-httplib's client over the sockets above. It keeps its connection open between requests and, before one,
// connects anew when the server has closed the kept one; a one-off client closes it when it goes.
class LoopbackClient final : public httplib::ClientImpl {
 public:
  explicit LoopbackClient(const LoopbackAddress& to) : ClientImpl(to.host, to.port), to_(to) {
    set_keep_alive(true);   // no "Connection: close" sent
    set_url_encode(false);  // the target as written, as libcurl sends it
    set_decompress(false);  // the body as it came, as libcurl gives it
  }

  bool serves(const LoopbackAddress& to) const { return to.host == to_.host && to.port == to_.port; }

  bool send_on(Wire& wire, httplib::Request& req, httplib::Response& res) {
    wire_ = &wire;
    httplib::Error error = httplib::Error::Success;
    const bool sent = send(req, res, error);
    wire_ = nullptr;
    return sent;
  }

 private:
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
    wire_->fresh = true;
    const int fd = connect_to(to_, *wire_);
    if (fd < 0) {
      error = httplib::Error::Connection;
      return false;
    }
    socket.sock = fd;
    return true;
  }

  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) override {
    DeadlineStream stream(socket.sock, *wire_);
    return callback(stream);
  }

  LoopbackAddress to_;
  Wire* wire_ = nullptr;
};

namespace {

HttpResult attempt(LoopbackClient& client, const HttpRequest& request, const LoopbackAddress& to, Wire& wire) {
  HttpResult result;
  httplib::Request req = to_request(request, to);
  req.response_handler = [&wire](const httplib::Response&) {
    wire.head_read = true;
    return true;
  };
  req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    if (size > kHttpBodyLimit - result.body.size()) {
      wire.over_limit = true;
      return false;
    }
    result.body.append(data, size);
    return true;
  };
  httplib::Response res;
  if (client.send_on(wire, req, res)) {
    result.status = res.status > 0 && res.status <= 65535 ? static_cast<uint16_t>(res.status) : 0;
    return result;
  }
  result.curl_code = failure_code(wire);
  result.body.clear();
  return result;
}

}  // namespace

std::optional<LoopbackAddress> loopback_address(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!starts_with_ascii_ci(url, kScheme)) return std::nullopt;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('#'));
  const size_t end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view authority = rest.substr(0, end);
  const std::string_view target = rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (host != "[::1]") return std::nullopt;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    in_addr v4{};
    const bool ipv4_loopback =
        ::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
    if (!ipv4_loopback && !iequals_ascii(host, "localhost")) return std::nullopt;
  }

  LoopbackAddress a;
  a.host = std::string(host);
  if (!port.empty()) {
    if (port.front() != ':') return std::nullopt;
    port.remove_prefix(1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), digit)) return std::nullopt;
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    a.port = static_cast<uint16_t>(number);
  }
  a.target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return a;
}

HttpResult loopback_request(const HttpRequest& request, const LoopbackAddress& to, HttpConnection* kept) {
  std::unique_ptr<LoopbackClient> own;
  LoopbackClient* client = kept != nullptr ? kept->loopback_client() : nullptr;
  if (client != nullptr && !client->serves(to)) {
    delete client;
    client = kept->loopback_client() = nullptr;
  }
  if (client == nullptr) {
    client = new LoopbackClient(to);
    if (kept != nullptr) {
      kept->loopback_client() = client;
    } else {
      own.reset(client);
    }
  }

  const auto start = Clock::now();
  const auto deadline =
      request.total_timeout.count() > 0 ? start + request.total_timeout : Clock::time_point::max();
  auto limits = [&] {
    Wire w;
    w.deadline = deadline;
    if (request.connect_timeout.count() > 0) w.connect_deadline = Clock::now() + request.connect_timeout;
    return w;
  };
  Wire wire = limits();
  HttpResult result = attempt(*client, request, to, wire);
  if (!result.answered() && worth_retrying(wire)) {
    Wire again = limits();
    result = attempt(*client, request, to, again);
  }
  return result;
}

void close_loopback_client(LoopbackClient* client) { delete client; }

}  // namespace zuvra
