#include "base/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/peer.h"
#include "base/threads.h"

namespace zuvra {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kFramingSlack = 64 * 1024;  // chunk sizes and line ends read beside a body's own bytes

int ms_until(SteadyClock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Whether `events` (POLLIN, POLLOUT) come on the socket within `ms`.
bool socket_ready(int sock, short events, int ms) {
  pollfd p{sock, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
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

// What the library asks of a connection's two ends at each request, found at its first.
struct Ends {
  bool known = false;
  std::string remote_ip, local_ip;
  int remote_port = -1, local_port = -1;
};

// One connection's socket as the HTTP library reads and writes it: first what was read ahead (the request head),
// then the socket until the request's deadline, and no more bytes for one request than its budget. The head of an
// answer of a known length is held until its body's first bytes (or flush()), so that both leave in one write.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, std::string pending, long long write_ms, Ends& ends)
      : sock_(sock), write_ms_(write_ms), pending_(std::move(pending)), ends_(ends) {}

  void begin_request(SteadyClock::time_point deadline, size_t budget) {
    deadline_ = deadline;
    budget_ = budget;
    consumed_ = 0;
    answering_ = false;
  }
  size_t consumed() const { return consumed_; }
  std::string take_pending() { return pending_.substr(taken_); }

  bool is_readable() const override { return has_pending() || socket_ready(sock_, POLLIN, ms_until(deadline_)); }
  bool is_writable() const override { return socket_ready(sock_, POLLOUT, static_cast<int>(write_ms_)) && alive(); }

  ssize_t read(char* ptr, size_t size) override {
    size = std::min(size, budget_);
    if (size == 0) return -1;  // over the request's budget: the library takes it as a failed read
    ssize_t n;
    if (has_pending()) {  // the library reads its lines a byte at a time: no erasing from the front
      n = static_cast<ssize_t>(std::min(size, pending_.size() - taken_));
      std::memcpy(ptr, pending_.data() + taken_, static_cast<size_t>(n));
      taken_ += static_cast<size_t>(n);
    } else {
      if (!is_readable()) return -1;
      do {
        n = ::recv(sock_, ptr, size, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n > 0) {
      budget_ -= static_cast<size_t>(n);
      consumed_ += static_cast<size_t>(n);
    }
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    const std::string_view data(ptr, size);
    if (!std::exchange(answering_, true) && data.starts_with("HTTP/") &&
        data.find("\r\nContent-Length: ") != std::string_view::npos) {
      held_.assign(data);  // an answer's head: its body follows at once
      return static_cast<ssize_t>(size);
    }
    if (!held_.empty()) {
      held_.append(data);
      return flush() ? static_cast<ssize_t>(size) : -1;
    }
    return send_some(ptr, size);
  }
  // Sends what is held; false when the connection failed.
  bool flush() {
    size_t sent = 0;
    while (sent < held_.size()) {
      const ssize_t n = send_some(held_.data() + sent, held_.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    const bool ok = sent == held_.size();
    held_.clear();
    return ok;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    learn_ends();
    ip = ends_.remote_ip;
    port = ends_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    learn_ends();
    ip = ends_.local_ip;
    port = ends_.local_port;
  }
  socket_t socket() const override { return sock_; }

 private:
  bool has_pending() const { return taken_ < pending_.size(); }
  ssize_t send_some(const char* ptr, size_t size) {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  // A peer that closed shows as readable with nothing to read.
  bool alive() const {
    if (!socket_ready(sock_, POLLIN, 0)) return true;
    char c;
    return ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  void learn_ends() const {
    if (ends_.known) return;
    ends_.known = true;
    address(::getpeername, ends_.remote_ip, ends_.remote_port);
    address(::getsockname, ends_.local_ip, ends_.local_port);
  }
  template <class F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    ip = text;
    port = ntohs(a.sin_port);
  }

  const int sock_;
  const long long write_ms_;
  std::string pending_;  // bytes read ahead; those from `taken_` on are not yet handed to the library
  size_t taken_ = 0;
  SteadyClock::time_point deadline_ = SteadyClock::now();
  size_t budget_ = 0;
  size_t consumed_ = 0;
  bool answering_ = false;  // the request's answer has begun
  std::string held_;        // an answer's head, until its body
  Ends& ends_;
};

// Threads made as jobs need them, up to `max`; one left idle for a while ends, so an idle server keeps none.
class GrowingPool {
 public:
  GrowingPool(size_t max, const char* name) : max_(max), name_(name) {}
  ~GrowingPool() { shutdown(); }

  // False once shut down (the job is not run).
  bool enqueue(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mutex_);
    reap(l);
    if (stopping_) return false;
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      const size_t id = next_id_++;
      threads_.emplace(id, std::thread([this, id] { work(id); }));
    } else {
      wake_.notify_one();
    }
    return true;
  }

  // Runs the jobs still queued, then ends every thread.
  void shutdown() {
    std::unique_lock<std::mutex> l(mutex_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(l, [this] { return finished_.size() == threads_.size(); });
    reap(l);
  }

 private:
  static constexpr auto kIdleLimit = std::chrono::seconds(15);

  void work(size_t id) {
    if (name_ != nullptr) name_this_thread(name_);
    std::unique_lock<std::mutex> l(mutex_);
    while (true) {
      ++idle_;
      const bool woke = wake_.wait_for(l, kIdleLimit, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty() && (!woke || stopping_)) break;
      if (jobs_.empty()) continue;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
    finished_.push_back(id);
    ended_.notify_all();
  }

  // Joins the threads that have ended.
  void reap(std::unique_lock<std::mutex>& l) {
    std::vector<std::thread> done;
    for (size_t id : finished_) {
      done.push_back(std::move(threads_.at(id)));
      threads_.erase(id);
    }
    finished_.clear();
    l.unlock();
    for (auto& t : done) t.join();
    l.lock();
  }

  const size_t max_;
  const char* const name_;
  std::mutex mutex_;
  std::condition_variable wake_, ended_;
  std::deque<std::function<void()>> jobs_;
  std::map<size_t, std::thread> threads_;
  std::vector<size_t> finished_;
  size_t next_id_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

// A connection between requests: what was read of its next request, and until when it may wait.
struct BoundedServer::Waiting {
  int fd = -1;
  std::string pending;
  SteadyClock::time_point deadline;  // keep-alive's end; once a head began, the head's
  bool head_begun = false;
  size_t requests_left = 0;
  Ends ends;
};

// The waiting thread sleeps in epoll on every connection between requests. A worker hands a kept connection back
// by arming it in epoll itself: the waiting thread is woken only when the connection needs it sooner than it wakes
// anyway (the next head already read, or a keep-alive ending before its next wake).
struct BoundedServer::Loop {
  Loop(size_t workers, const char* name) : pool(workers, name) {}

  int wake = -1;   // eventfd: a connection came back needing the waiting thread, or stop
  int stopped = -1;  // eventfd, readable from stop() on: wakes the workers that stay with a connection
  std::atomic<size_t> lingering{0};
  int epoll = -1;  // the wake, the listening socket, and each connection while it is not with a worker (one-shot)
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open{0};
  std::mutex mutex;
  std::vector<Waiting> returned;  // handed back by workers, kept alive
  SteadyClock::time_point wakes_by = SteadyClock::time_point::min();  // the waiting thread's next wake at the latest
  GrowingPool pool;

  void ring() {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  void close(int fd) {
    close_connection(fd);
    --open;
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
        if (!has_head) arm(fd);  // under the lock: the waiting thread cannot have dropped it yet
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

BoundedServer::BoundedServer(ServerLimits limits) : limits_(limits) {
  set_payload_max_length(1 << 20);
  set_keep_alive_timeout(5);
}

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
  svr_sock_ = fd;  // the library's streamed answers end when this is invalid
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
    svr_sock_ = INVALID_SOCKET;
    return;
  }
  svr_sock_ = INVALID_SOCKET;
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

bool BoundedServer::handle(httplib::Stream& stream, bool last, bool& closed,
                           const std::function<void(httplib::Request&)>& setup) {
  return process_request(stream, last, closed, setup);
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
  const size_t requests_left = w.requests_left;
  ConnectionStream stream(fd, std::move(w.pending), static_cast<long long>(write_timeout_sec_) * 1000, w.ends);
  stream.begin_request(SteadyClock::now() + limits_.request_time,
                       limits_.head_bytes + payload_max_length_ + kFramingSlack);
  // The connection is kept only when the request's body was read to its end: one answered before its body (a
  // refusal), chunked, or read up to the connection's end leaves nothing to read the next request from.
  size_t head = 0;
  bool body_known = true;
  uint64_t body = 0;
  const auto setup = [&](httplib::Request& req) {
    head = stream.consumed();
    if (req.has_header("Transfer-Encoding")) {
      body_known = false;
    } else if (req.has_header("Content-Length")) {
      const std::string text = req.get_header_value("Content-Length");
      body_known = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 16;
      if (body_known) body = std::stoull(text);
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      body_known = false;
    }
  };
  bool closed = false;
  const bool handled = handle(stream, requests_left <= 1 || loop.stopping, closed, setup);
  const bool ok = stream.flush() && handled;  // a held head goes out whatever the outcome
  if (!ok || closed || requests_left <= 1 || loop.stopping || !body_known || stream.consumed() != head + body) {
    loop.close(fd);
    return false;
  }
  w.pending = stream.take_pending();
  w.deadline = SteadyClock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  w.head_begun = !w.pending.empty();
  if (w.head_begun) w.deadline = SteadyClock::now() + limits_.head_time;
  w.requests_left = requests_left - 1;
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
  const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);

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
    with_workers[fd] = SteadyClock::now() + keep_alive;
    if (!loop.pool.enqueue([this, w]() mutable { serve(std::move(w)); })) {
      with_workers.erase(fd);
      loop.close(fd);
    }
    return next;
  };
  // Takes in the connections workers handed back.
  auto take_returned = [&] {
    std::vector<Waiting> back;
    {
      std::lock_guard<std::mutex> l(loop.mutex);
      back.swap(loop.returned);
    }
    for (auto& w : back) {  // a connection back from a worker may hold the next request's head already
      with_workers.erase(w.fd);
      waiting.push_back(std::move(w));
      const auto it = std::prev(waiting.end());
      by_fd[it->fd] = it;
      if (!it->pending.empty()) settle(it);
    }
  };

  std::vector<epoll_event> events(64);
  while (!loop.stopping) {
    take_returned();
    auto now = SteadyClock::now();
    SteadyClock::time_point soonest = SteadyClock::time_point::max();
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
        // Out of descriptors: the connection that has waited longest makes room, else the next round tries again.
        if (!waiting.empty()) {
          drop(waiting.begin());
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;
      }
      if (fd < 0) break;  // none left
      if (limits_.same_user_only) {
        const auto uid = tcp_peer_uid(fd);
        if (!uid || *uid != ::getuid()) {
          close_connection(fd);
          continue;
        }
      }
      ++loop.open;
      if (loop.open > limits_.connections) {
        if (waiting.empty()) {
          loop.close(fd);
          continue;
        }
        drop(waiting.begin());  // the one that has waited longest gives way
      }
      const timeval send_limit{static_cast<time_t>(write_timeout_sec_), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      const int yes = 1;  // a streamed answer goes out in writes of its own: no waiting between them
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      Waiting w;
      w.fd = fd;
      w.deadline = SteadyClock::now() + keep_alive;
      w.requests_left = keep_alive_max_count_;
      waiting.push_back(std::move(w));
      by_fd[fd] = std::prev(waiting.end());
      loop.arm(fd, true);
    }
  }

  for (auto& w : waiting) loop.close(w.fd);
  loop.pool.shutdown();
  std::lock_guard<std::mutex> l(loop.mutex);
  for (auto& w : loop.returned) loop.close(w.fd);
  loop.returned.clear();
}

}  // namespace zuvra
