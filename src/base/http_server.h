// The program's HTTP servers on 127.0.0.1 (the web bridge, the embedded backend, the block page): a connection
// loop of our own around Boost.Beast's request parser and answer serializer, which any process on the machine may
// reach, so:
// - a connection whose peer socket belongs to another user is closed before a byte of it is read (the check runs
//   on a worker, not on the thread that accepts, and a refused peer is logged once a minute at most);
// - one thread waits on every connection that has no whole request head yet (new, or kept alive between
//   requests), asleep in the kernel until data, a deadline or a stop comes; a head must come whole, within a size
//   and a count of header lines, soon after its first byte, or the connection is closed;
// - a worker takes a connection only once its head is whole, shows the head to the gate before any of the body is
//   read, reads the body under a deadline and a cap on its bytes however it is framed (length or chunks; a body
//   without either is refused), and hands the connection back for keep-alive; workers are made as needed up to a
//   limit, and neither a silent nor a slow client holds one past a request's deadline;
// - a few workers stay with the connection they answered, asleep on its socket until its next request or its
//   keep-alive's end: a client that asks every few seconds wakes one thread a request, not the waiting thread and
//   a worker;
// - an answer of a known length leaves in one write, its head with its body; a streamed answer goes in chunks;
// - open connections are capped: over the cap, the longest-idle connection gives way; out of descriptors, the
//   accepting thread waits for one of its connections to close (or a second) instead of trying again at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zuvra {

struct ServerLimits {
  size_t workers = 16;                          // threads that handle requests, at most
  size_t connections = 256;                     // open connections, at most
  std::chrono::milliseconds head_time{3000};    // from a request's first byte to the end of its head
  std::chrono::milliseconds request_time{5000}; // from the end of the head to the end of the body
  std::chrono::seconds keep_alive{5};           // a kept connection's wait for its next request
  std::chrono::seconds write_time{5};           // a write that makes no progress for this long fails
  size_t requests_per_connection = 5;           // then the connection is closed
  size_t head_bytes = 16 * 1024;                // request line and headers
  size_t header_lines = 100;
  size_t body_bytes = 1 << 20;                  // a request's body, however framed
  size_t lingering = 2;                         // workers that stay with a kept connection, at most
  bool same_user_only = true;                   // peers of other users are closed before a byte is read
  const char* thread_name = nullptr;            // the waiting thread's and the workers' (at most 15 bytes)
};

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: the path and the query
  std::string path;    // the target's path, percent-decoded
  std::string query;   // what follows '?' in the target, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first value of the header (names compare without case), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // the connection ends with this answer
  // A streamed answer (chunked), in place of `body`: called on the worker again and again, each time appending what
  // to send next to `out`; false ends the stream (and the connection). `ended` runs once, however it ended.
  std::function<bool(std::string& out)> stream;
  std::function<void()> ended;

  void set_header(std::string name, std::string value);
  void set_content(std::string content, std::string content_type);
};

struct ServerHandlers {
  // Sees each request's head before any of its body is read; true when it answered (the body is then never read
  // and the connection ends).
  std::function<bool(const ServerRequest&, ServerResponse&)> gate;
  // Answers a whole request. A handler that throws is answered 500.
  std::function<void(const ServerRequest&, ServerResponse&)> handle;
  // Runs on every answer before it leaves, the server's own refusals (400, 411, 413, 500...) included.
  std::function<void(ServerResponse&)> finish;
};

class BoundedServer {
 public:
  BoundedServer(ServerLimits limits, ServerHandlers handlers);
  ~BoundedServer();
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port). The port, or -1.
  int bind_loopback(int port = 0);
  // Serves on a thread of its own until stop().
  void start();
  // Stops accepting, closes every connection and waits for the workers. Once.
  void stop();

  struct Loop;
  struct Waiting;

 private:
  void run();
  void vet(int fd);
  void serve(Waiting w);
  bool answer(Waiting& w);
  enum class Next { Serve, GiveBack, Closed };
  Next linger(Waiting& w);

  ServerLimits limits_;
  ServerHandlers handlers_;
  int listen_fd_ = -1;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

// Percent-decodes `text`; with `plus_is_space`, '+' reads as a space (a query's form encoding).
std::string url_decode(std::string_view text, bool plus_is_space);

// The name=value pairs of a query, decoded, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace zuvra
