#include "base/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/peer.h"
#include "base/text.h"
#include "base/thread_pool.h"
#include "base/threads.h"

namespace zuvra {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kFramingSlack = 64 * 1024;  // chunk sizes and line ends read beside a body's own bytes
constexpr auto kRefusalLogEvery = std::chrono::minutes(1);
constexpr auto kDescriptorRetry = std::chrono::seconds(1);  // out of descriptors, none of ours to wait for
constexpr size_t kVettingPerConnection = 4;  // connections whose peer is being checked, per open one allowed

int ms_until(SteadyClock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Whether `events` (POLLIN) come on the socket within `ms`.
bool socket_ready(int sock, short events, int ms) {
  pollfd p{sock, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

// Whether the client closed its end (a page that went away): a stream to it need not wait for a write to fail.
bool peer_left(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Sends all of `data` (each send waits at most the socket's send limit); false when the connection failed.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class Head { Partial, Whole, Refused };

// Whether `text` begins with a whole request head (request line, headers, blank line) within the limits.
Head head_state(std::string_view text, const ServerLimits& limits) {
  const size_t end = text.find("\r\n\r\n");
  const std::string_view head = text.substr(0, end == std::string_view::npos ? text.size() : end + 4);
  if (head.size() > limits.head_bytes ||
      static_cast<size_t>(std::count(head.begin(), head.end(), '\n')) > limits.header_lines + 2) {
    return Head::Refused;
  }
  return end == std::string_view::npos ? Head::Partial : Head::Whole;
}

// The bytes of a message as the serializer gives them: all of it, or its head alone.
template <class Body>
std::string serialized(http::response<Body>& message, bool head_only) {
  http::response_serializer<Body> sr{message};
  sr.split(head_only);
  std::string out;
  beast::error_code ec;
  while (!ec && !(head_only ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

template <class Body>
void fill_head(http::response<Body>& m, const ServerResponse& r) {
  m.version(11);
  m.result(static_cast<unsigned>(r.status));
  for (const auto& [name, value] : r.headers) m.insert(name, value);
}

// One request's reading: what was read of the connection and not yet parsed, within a deadline and a byte budget.
struct Reader {
  int fd;
  std::string in;
  size_t parsed = 0;  // bytes of `in` the parser has taken
  SteadyClock::time_point deadline;
  size_t budget;
  bool over_budget = false;

  // Appends what the socket has before the deadline; false when it closed, failed, stayed silent or is over budget.
  bool read_more() {
    if (budget == 0) {
      over_budget = true;
      return false;
    }
    if (!socket_ready(fd, POLLIN, ms_until(deadline))) return false;
    if (parsed > 64 * 1024) {  // what the parser took is in its message already
      in.erase(0, parsed);
      parsed = 0;
    }
    char chunk[16 * 1024];
    ssize_t n;
    do {
      n = ::recv(fd, chunk, std::min(sizeof chunk, budget), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    budget -= static_cast<size_t>(n);
    in.append(chunk, static_cast<size_t>(n));
    return true;
  }
  std::string rest() const { return in.substr(parsed); }
};

ServerRequest request_of(const http::request<http::string_body>& m) {
  ServerRequest r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  const size_t q = r.target.find('?');
  r.path = url_decode(std::string_view(r.target).substr(0, q), false);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : m) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return r;
}

// Each refused peer (by its user) is logged once a minute at most.
class RefusalLog {
 public:
  void refused(const char* server, std::optional<uid_t> uid) {
    const long key = uid ? static_cast<long>(*uid) : -1;
    const auto now = SteadyClock::now();
    {
      std::lock_guard<std::mutex> l(mutex_);
      const auto last = logged_.find(key);
      if (last != logged_.end() && now - last->second < kRefusalLogEvery) return;
      logged_[key] = now;
    }
    const std::string who = uid ? "user " + std::to_string(*uid) : "a peer whose user is unknown";
    log_ts("{}: closed a connection from {}", server != nullptr ? server : "HTTP server", who);
  }

 private:
  std::mutex mutex_;
  std::map<long, SteadyClock::time_point> logged_;
};

}  // namespace

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals_ascii(k, name)) return v;
  }
  return {};
}

bool ServerRequest::has_header(std::string_view name) const { return header_count(name) > 0; }

size_t ServerRequest::header_count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals_ascii(h.first, name); }));
}

void ServerResponse::set_header(std::string name, std::string value) {
  for (auto& h : headers) {
    if (iequals_ascii(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void ServerResponse::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  set_header("Content-Type", std::move(content_type));
}

std::string url_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    pairs.emplace_back(url_decode(item.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : url_decode(item.substr(eq + 1), true));
  }
  return pairs;
}

// A connection between requests: what was read of its next request, and until when it may wait.
struct BoundedServer::Waiting {
  int fd = -1;
  std::string pending;
  SteadyClock::time_point deadline;  // keep-alive's end; once a head began, the head's
  bool head_begun = false;
  size_t requests_left = 0;
  bool fresh = false;  // just accepted and vetted: not yet in epoll
  bool counted = false;  // just vetted: counts among the open connections from now on
};

// The waiting thread sleeps in epoll on every connection between requests. A worker hands a kept connection back
// by arming it in epoll itself: the waiting thread is woken only when the connection needs it sooner than it wakes
// anyway (the next head already read, or a keep-alive ending before its next wake).
struct BoundedServer::Loop {
  Loop(size_t workers, const char* name) : pool(workers, name) {}

  int wake = -1;     // eventfd: a connection came back needing the waiting thread, or stop
  int stopped = -1;  // eventfd, readable from stop() on: wakes the workers that stay with a connection
  std::atomic<size_t> lingering{0};
  int epoll = -1;  // the wake, the listening socket, and each connection while it is not with a worker (one-shot)
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open{0};     // connections whose peer passed the check
  std::atomic<size_t> vetting{0};  // connections whose peer is being checked
  std::atomic<bool> accept_paused{false};  // out of descriptors: the next close wakes the waiting thread
  std::mutex mutex;
  std::vector<Waiting> returned;  // handed back by workers, kept alive
  SteadyClock::time_point wakes_by = SteadyClock::time_point::min();  // the waiting thread's next wake at the latest
  RefusalLog refusals;
  GrowingPool pool;

  void ring() {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  void close(int fd) {
    close_connection(fd);
    --open;
    if (accept_paused) ring();
  }
  // Wakes the waiting thread once when the connection has something to read (a registered one, or a new one).
  void arm(int fd, bool add = false) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.fd = fd;
    ::epoll_ctl(epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
  }
  void give_back(Waiting w) {
    const int fd = w.fd;
    const bool has_head = !w.pending.empty();
    bool kept = false, wake_now = false;
    {
      std::lock_guard<std::mutex> l(mutex);
      if (!stopping) {
        wake_now = has_head || w.deadline < wakes_by;
        if (!has_head) arm(fd, std::exchange(w.fresh, false));  // under the lock: the waiting thread cannot have dropped it yet
        returned.push_back(std::move(w));
        kept = true;
      }
    }
    if (!kept) {
      close(fd);
    } else if (wake_now) {
      ring();
    }
  }
};

BoundedServer::BoundedServer(ServerLimits limits, ServerHandlers handlers)
    : limits_(limits), handlers_(std::move(handlers)) {}

BoundedServer::~BoundedServer() { stop(); }

int BoundedServer::bind_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  listen_fd_ = fd;
  return ntohs(a.sin_port);
}

void BoundedServer::start() {
  if (listen_fd_ < 0 || loop_) return;
  loop_ = std::make_unique<Loop>(limits_.workers, limits_.thread_name);
  loop_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loop_->stopped = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loop_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (const int fd : {loop_->wake, listen_fd_}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(loop_->epoll, EPOLL_CTL_ADD, fd, &e);
  }
  thread_ = std::thread([this] { run(); });
}

void BoundedServer::stop() {
  if (!loop_) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  {
    std::lock_guard<std::mutex> l(loop_->mutex);
    loop_->stopping = true;
  }
  loop_->ring();
  const uint64_t one = 1;
  (void)!::write(loop_->stopped, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(loop_->epoll);
  ::close(loop_->wake);
  ::close(loop_->stopped);
  ::close(listen_fd_);
  listen_fd_ = -1;
  loop_.reset();
}

// A worker's part for a connection just accepted: whose it is, before a byte of it is read. The kernel's answer
// takes microseconds as a rule, but may take longer on a busy machine: the accepting thread does not wait for it.
void BoundedServer::vet(int fd) {
  Loop& loop = *loop_;
  if (limits_.same_user_only) {
    const auto uid = tcp_peer_uid(fd);
    if (!uid || *uid != ::getuid()) {
      loop.refusals.refused(limits_.thread_name, uid);
      close_connection(fd);
      --loop.vetting;
      if (loop.accept_paused) loop.ring();
      return;
    }
  }
  ++loop.open;
  --loop.vetting;
  Waiting w;
  w.fd = fd;
  w.deadline = SteadyClock::now() + limits_.keep_alive;
  w.requests_left = limits_.requests_per_connection;
  w.fresh = true;
  w.counted = true;
  loop.give_back(std::move(w));
}

// A worker's part: a request whose head is whole; then the connection goes back to wait for the next, or the worker
// waits on it itself and answers what comes.
void BoundedServer::serve(Waiting w) {
  while (answer(w)) {
    const Next next = w.pending.empty() ? linger(w) : Next::GiveBack;
    if (next == Next::Closed) return;
    if (next == Next::GiveBack) {
      loop_->give_back(std::move(w));
      return;
    }
  }
}

// Answers the request whose head `w` holds. False when the connection was closed; else `w` is ready to wait for
// the next request (with what was read of it).
bool BoundedServer::answer(Waiting& w) {
  Loop& loop = *loop_;
  const int fd = w.fd;
  Reader reader{fd, std::move(w.pending), 0, SteadyClock::now() + limits_.request_time,
                limits_.head_bytes + limits_.body_bytes + kFramingSlack};
  reader.budget -= std::min(reader.budget, reader.in.size());

  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits_.head_bytes));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // set once the gate has seen the head
  beast::error_code ec;
  bool socket_failed = false;
  // Feeds the parser what was read, reading more while it needs it, until `done`; false on a fault of the request
  // (`ec`) or of the connection.
  const auto feed = [&](auto done) {
    while (!done()) {
      if (reader.parsed < reader.in.size()) {
        const size_t n =
            parser.put(boost::asio::buffer(reader.in.data() + reader.parsed, reader.in.size() - reader.parsed), ec);
        reader.parsed += n;
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          return false;
        }
        if (n > 0) continue;
      }
      if (!reader.read_more()) {
        socket_failed = !reader.over_budget;
        return false;
      }
    }
    return true;
  };

  const auto send_answer = [&](ServerResponse& res, bool head_only, bool keep) {
    if (handlers_.finish) handlers_.finish(res);
    http::response<http::string_body> m;
    fill_head(m, res);
    m.keep_alive(keep);
    // Says how long the connection waits for the next request, so that a client does not send one on a connection
    // the server is about to close.
    if (keep) m.set(http::field::keep_alive, "timeout=" + std::to_string(limits_.keep_alive.count()));
    if (res.status / 100 != 1 && res.status != 204 && res.status != 304) {  // those answers have no body
      m.body() = std::move(res.body);
      m.prepare_payload();
    }
    return send_all(fd, serialized(m, head_only));
  };
  const auto refuse = [&](int status) {
    ServerResponse res;
    res.status = status;
    send_answer(res, false, false);
    loop.close(fd);
    return false;
  };

  if (!feed([&] { return parser.is_header_done(); })) {
    if (socket_failed) {
      loop.close(fd);
      return false;
    }
    return refuse(ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400);
  }
  ServerRequest request = request_of(parser.get());
  const bool head_only = request.method == "HEAD";
  ServerResponse res;
  if (handlers_.gate && handlers_.gate(request, res)) {
    send_answer(res, head_only, false);  // its body, if any, is never read
    loop.close(fd);
    return false;
  }
  if (parser.content_length() && *parser.content_length() > limits_.body_bytes) return refuse(413);
  parser.body_limit(limits_.body_bytes);
  const bool framed = parser.content_length().has_value() || parser.chunked();
  if (!framed && (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")) {
    return refuse(411);  // a body to the connection's end would leave nothing to read the next request from
  }
  if (!parser.is_done() && reader.parsed == reader.in.size() &&
      iequals_ascii(request.header("Expect"), "100-continue") && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
    loop.close(fd);
    return false;
  }
  parser.eager(true);
  if (!feed([&] { return parser.is_done(); })) {
    if (socket_failed) {
      loop.close(fd);
      return false;
    }
    return refuse(reader.over_budget || ec == http::error::body_limit ? 413 : 400);
  }
  request.body = std::move(parser.get().body());
  const bool last = w.requests_left <= 1 || loop.stopping || !parser.get().keep_alive();

  try {
    handlers_.handle(request, res);
  } catch (const std::exception&) {
    res = ServerResponse{};
    res.status = 500;
  }
  if (res.stream) {
    if (handlers_.finish) handlers_.finish(res);
    http::response<http::empty_body> m;
    fill_head(m, res);
    m.keep_alive(false);
    m.chunked(true);
    bool ok = send_all(fd, serialized(m, true));
    while (ok && !peer_left(fd)) {
      std::string out;
      const bool more = res.stream(out);
      if (!out.empty()) ok = send_all(fd, beast::buffers_to_string(http::make_chunk(boost::asio::buffer(out))));
      if (!more) {
        if (ok) send_all(fd, beast::buffers_to_string(http::make_chunk_last()));
        break;
      }
    }
    if (res.ended) res.ended();
    loop.close(fd);
    return false;
  }
  const bool keep = !last && !res.close;
  if (!send_answer(res, head_only, keep) || !keep) {
    loop.close(fd);
    return false;
  }
  w.pending = reader.rest();
  w.head_begun = !w.pending.empty();
  w.deadline = SteadyClock::now() + (w.head_begun ? std::chrono::milliseconds(limits_.head_time)
                                                  : std::chrono::milliseconds(limits_.keep_alive));
  w.requests_left -= 1;
  return true;
}

// Waits on a kept connection for its next request, when fewer than the limit of workers do so. Serve: `w` holds a
// whole head; GiveBack: the waiting thread is to have it (no room to wait here, or a head begun but not whole);
// Closed: the keep-alive ran out, the peer left or the server stops.
BoundedServer::Next BoundedServer::linger(Waiting& w) {
  Loop& loop = *loop_;
  if (loop.lingering.fetch_add(1) >= limits_.lingering) {
    --loop.lingering;
    return Next::GiveBack;
  }
  struct Leave {
    std::atomic<size_t>& count;
    ~Leave() { --count; }
  } leave{loop.lingering};
  pollfd p[2] = {{w.fd, POLLIN, 0}, {loop.stopped, POLLIN, 0}};
  int n;
  do {
    n = ::poll(p, 2, ms_until(w.deadline));
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || p[1].revents != 0 || loop.stopping) {  // past the keep-alive, or stopping
    loop.close(w.fd);
    return Next::Closed;
  }
  char chunk[4096];
  const ssize_t got = ::recv(w.fd, chunk, std::min(sizeof chunk, limits_.head_bytes + 1), MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    loop.close(w.fd);
    return Next::Closed;
  }
  if (got < 0) return Next::GiveBack;
  w.pending.assign(chunk, static_cast<size_t>(got));
  w.head_begun = true;
  w.deadline = SteadyClock::now() + limits_.head_time;
  return head_state(w.pending, limits_) == Head::Whole ? Next::Serve : Next::GiveBack;
}

// The accepting and waiting thread.
void BoundedServer::run() {
  if (limits_.thread_name != nullptr) name_this_thread(limits_.thread_name);
  Loop& loop = *loop_;
  std::list<Waiting> waiting;  // oldest first
  std::unordered_map<int, std::list<Waiting>::iterator> by_fd;
  // Connections with a worker: until when their keep-alive could end at the soonest once they come back.
  std::unordered_map<int, SteadyClock::time_point> with_workers;
  SteadyClock::time_point accept_again = SteadyClock::time_point::max();  // out of descriptors: retry by then

  auto drop = [&](std::list<Waiting>::iterator it) {
    loop.close(it->fd);
    by_fd.erase(it->fd);
    return waiting.erase(it);
  };
  // Hands a connection with a whole head to a worker; refuses one whose head breaks the limits; waits on for the
  // rest of a head.
  auto settle = [&](std::list<Waiting>::iterator it) {
    const Head state = head_state(it->pending, limits_);
    if (state == Head::Partial) {
      loop.arm(it->fd);
      return std::next(it);
    }
    if (state == Head::Refused) {
      static constexpr std::string_view kRefusal =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(it->fd, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return drop(it);
    }
    Waiting w = std::move(*it);
    by_fd.erase(w.fd);
    auto next = waiting.erase(it);
    const int fd = w.fd;
    with_workers[fd] = SteadyClock::now() + limits_.keep_alive;
    if (!loop.pool.enqueue([this, w]() mutable { serve(std::move(w)); })) {
      with_workers.erase(fd);
      loop.close(fd);
    }
    return next;
  };
  // Takes in the connections workers handed back (and those just vetted).
  auto take_returned = [&] {
    std::vector<Waiting> back;
    {
      std::lock_guard<std::mutex> l(loop.mutex);
      back.swap(loop.returned);
    }
    for (auto& w : back) {  // a connection back from a worker may hold the next request's head already
      with_workers.erase(w.fd);
      if (std::exchange(w.counted, false) && loop.open > limits_.connections) {
        if (waiting.empty()) {  // nothing idle to give way: the newcomer goes
          loop.close(w.fd);
          continue;
        }
        drop(waiting.begin());  // the one that has waited longest gives way
      }
      waiting.push_back(std::move(w));
      const auto it = std::prev(waiting.end());
      by_fd[it->fd] = it;
      if (!it->pending.empty()) settle(it);
    }
  };
  auto watch_listener = [&](int op) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listen_fd_;
    ::epoll_ctl(loop.epoll, op, listen_fd_, &e);
  };

  std::vector<epoll_event> events(64);
  while (!loop.stopping) {
    take_returned();
    auto now = SteadyClock::now();
    SteadyClock::time_point soonest = accept_again;
    for (const auto& w : waiting) soonest = std::min(soonest, w.deadline);
    for (auto it = with_workers.begin(); it != with_workers.end();) {
      if (it->second <= now) {  // a worker still has it: it comes back with a deadline of its own
        it = with_workers.erase(it);
        continue;
      }
      soonest = std::min(soonest, it->second);
      ++it;
    }
    {
      std::lock_guard<std::mutex> l(loop.mutex);
      if (!loop.returned.empty()) continue;  // came back meanwhile: take it in first
      loop.wakes_by = soonest;
    }
    const int timeout = soonest == SteadyClock::time_point::max() ? -1 : ms_until(soonest);
    const int n = ::epoll_wait(loop.epoll, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    {
      std::lock_guard<std::mutex> l(loop.mutex);
      loop.wakes_by = SteadyClock::time_point::min();  // awake: it takes in what comes back before it sleeps again
    }
    take_returned();  // a connection armed by its worker may have spoken already

    // What came on the waiting connections; those past their time end.
    now = SteadyClock::now();
    bool accepting = false;
    if (loop.accept_paused) {  // woken: a connection of ours may have closed, or the retry is due
      loop.accept_paused = false;
      accept_again = SteadyClock::time_point::max();
      watch_listener(EPOLL_CTL_ADD);
      accepting = true;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == loop.wake) {
        uint64_t count;
        (void)!::read(loop.wake, &count, sizeof count);
        continue;
      }
      if (fd == listen_fd_) {
        accepting = true;
        continue;
      }
      const auto found = by_fd.find(fd);
      if (found == by_fd.end()) continue;  // not waiting here (with a worker): not expected of a one-shot
      const auto it = found->second;
      char chunk[4096];
      const size_t room = limits_.head_bytes + 1 - std::min(limits_.head_bytes, it->pending.size());
      const ssize_t got = ::recv(it->fd, chunk, std::min(sizeof chunk, room), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(it);
        continue;
      }
      if (got < 0) {
        loop.arm(it->fd);
        continue;
      }
      it->pending.append(chunk, static_cast<size_t>(got));
      if (!it->head_begun) {
        it->head_begun = true;
        it->deadline = now + limits_.head_time;
      }
      settle(it);
    }
    for (auto it = waiting.begin(); it != waiting.end();) {
      it = it->deadline <= now ? drop(it) : std::next(it);
    }

    if (!accepting) continue;
    while (true) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        // Out of descriptors: the connection that has waited longest makes room; with none, the listening socket
        // is left alone until a connection of ours closes, or a while has passed (a descriptor freed elsewhere).
        if (!waiting.empty()) {
          drop(waiting.begin());
        } else {
          watch_listener(EPOLL_CTL_DEL);
          accept_again = SteadyClock::now() + kDescriptorRetry;
          loop.accept_paused = true;
        }
        break;
      }
      if (fd < 0) break;  // none left
      // Peers not yet checked are held apart from the open connections (another user's flood of them must not
      // crowd out ours), within a bound of their own.
      if (loop.vetting >= kVettingPerConnection * limits_.connections) {
        close_connection(fd);
        continue;
      }
      ++loop.vetting;
      const timeval send_limit{static_cast<time_t>(limits_.write_time.count()), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      const int yes = 1;  // a streamed answer goes out in writes of its own: no waiting between them
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      with_workers[fd] = SteadyClock::now() + limits_.keep_alive;
      if (!loop.pool.enqueue([this, fd] { vet(fd); })) {
        with_workers.erase(fd);
        close_connection(fd);
        --loop.vetting;
      }
    }
  }

  for (auto& w : waiting) loop.close(w.fd);
  loop.pool.shutdown();
  std::lock_guard<std::mutex> l(loop.mutex);
  for (auto& w : loop.returned) loop.close(w.fd);
  loop.returned.clear();
}

}  // namespace zuvra
