// The program's HTTP servers on 127.0.0.1 (the web bridge, the embedded backend, the block page): cpp-httplib's
// request handling behind a connection loop of our own, which any process on the machine may reach, so:
// - a connection whose peer socket belongs to another user is closed as it is accepted, before a byte is read;
// - one thread waits on every connection that has no whole request head yet (new, or kept alive between
//   requests), asleep in the kernel until data, a deadline or a stop comes; a head must come whole, within a size
//   and a count of header lines, soon after its first byte, or the connection is closed;
// - a worker takes a connection only once its head is whole, reads the body under a deadline and a cap on its
//   bytes however it is framed (length, chunks or none), and hands the connection back for keep-alive; workers are
//   made as needed up to a limit, and neither a silent nor a slow client holds one past a request's deadline;
// - a few workers stay with the connection they answered, asleep on its socket until its next request or its
//   keep-alive's end: a client that asks every few seconds wakes one thread a request, not the waiting thread and
//   a worker;
// - an answer of a known length leaves in one write, its head with its body;
// - open connections are capped: over the cap, the longest-idle connection gives way.
// Handlers are registered as on httplib::Server; a pre-routing handler runs before any of the body is read.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zuvra {

struct ServerLimits {
  size_t workers = 16;                          // threads that handle requests, at most
  size_t connections = 256;                     // open connections, at most
  std::chrono::milliseconds head_time{3000};    // from a request's first byte to the end of its head
  std::chrono::milliseconds request_time{5000}; // from the end of the head to the end of the body
  size_t head_bytes = 16 * 1024;                // request line and headers
  size_t header_lines = 100;
  size_t lingering = 2;                         // workers that stay with a kept connection, at most
  bool same_user_only = true;                   // peers of other users are closed at accept
  const char* thread_name = nullptr;            // the waiting thread's and the workers' (at most 15 bytes)
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(ServerLimits limits = {});
  ~BoundedServer() override;
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port). The port, or -1.
  int bind_loopback(int port = 0);
  // Serves on a thread of its own until stop(). The body cap is set_payload_max_length's (1 MB unless set); the
  // keep-alive time and request count per connection are set_keep_alive_timeout's and set_keep_alive_max_count's.
  void start();
  // Stops accepting, closes every connection and waits for the workers (httplib::Server::stop does not reach
  // this loop). Once.
  void stop();

  struct Loop;
  struct Waiting;

 private:
  void run();
  void serve(Waiting w);
  bool answer(Waiting& w);
  enum class Next { Serve, GiveBack, Closed };
  Next linger(Waiting& w);
  bool handle(httplib::Stream& stream, bool last, bool& closed, const std::function<void(httplib::Request&)>& setup);

  ServerLimits limits_;
  int listen_fd_ = -1;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace zuvra
