// A raw HTTP/1.1 server on 127.0.0.1 (a free port) for tests of the client: it reads each request (head and a
// Content-Length body), records it with the number of the connection it came over, and does what the test says for
// that request: answer with given bytes, then keep the connection or close it; close without a word; reset; or
// trickle bytes until it is stopped.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ports.h"

namespace zuvra::testing {

struct ServerAction {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";  // sent as is
  bool close_after = false;    // close the connection once the reply is out
  bool reset = false;          // no reply: reset the connection
  bool trickle = false;        // send the reply a byte at a time, 50 ms apart, then hold until stopped
  bool hold = false;           // no reply: hold the connection until stopped
};

struct SeenRequest {
  int connection = 0;  // 1 for the first connection accepted, 2 for the next...
  std::string head;    // request line and headers, up to the blank line
  std::string body;

  // The value of the first header of that name (case as sent), or "" when absent.
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
  bool has_header(const std::string& name) const { return head.find("\r\n" + name + ":") != std::string::npos; }
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedHttpServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What the next requests get, in order; after these, the default action.
  void then(ServerAction action) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(action));
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  int connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }

  // Waits (generously) until the server has closed its end of every connection it was told to close.
  bool wait_closed(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ >= count; });
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      const int number = ++accepted_;
      connections_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  void serve(int fd, int number) {
    std::string buffer;
    for (;;) {
      SeenRequest request;
      request.connection = number;
      if (!read_request(fd, buffer, request)) break;
      ServerAction action;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(request);
        if (!script_.empty()) {
          action = std::move(script_.front());
          script_.pop_front();
        }
      }
      if (action.reset) {
        linger off{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        break;
      }
      if (action.hold) {
        hold_until_stopped();
        break;
      }
      if (action.trickle) {
        for (const char c : action.reply) {
          if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || pause(std::chrono::milliseconds(50))) break;
        }
        hold_until_stopped();
        break;
      }
      if (!send_all(fd, action.reply) || action.close_after) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
    ++closed_;
    changed_.notify_all();
  }

  // Reads one request into `request`; false when the connection ends first.
  static bool read_request(int fd, std::string& buffer, SeenRequest& request) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buffer)) return false;
    }
    request.head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    const std::string length = request.header("Content-Length");
    const size_t size = length.empty() ? 0 : std::stoul(length);
    while (buffer.size() < size) {
      if (!read_more(fd, buffer)) return false;
    }
    request.body = buffer.substr(0, size);
    buffer.erase(0, size);
    return true;
  }

  static bool read_more(int fd, std::string& buffer) {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits the time or until the server stops; true when it stops.
  bool pause(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, time, [&] { return stopping_; });
  }

  void hold_until_stopped() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopping_; });
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<ServerAction> script_;
  std::vector<SeenRequest> seen_;
  std::vector<int> open_;
  int accepted_ = 0;
  int closed_ = 0;
};

}  // namespace zuvra::testing
