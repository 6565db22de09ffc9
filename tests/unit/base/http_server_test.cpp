#include "base/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/out_of_descriptors.h"

namespace zuvra {
namespace {

// A raw client connection to 127.0.0.1.
struct Raw {
  int fd = -1;
  explicit Raw(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  // The bytes the server took (all unless it stopped reading or closed).
  size_t send(const std::string& text) const {
    size_t sent = 0;
    while (sent < text.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20'000) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  bool answered_or_closed() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Everything the server sends until it closes (or says nothing for a long while).
  std::string answer() const {
    std::string got;
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return got;
      char c[4096];
      const ssize_t n = ::recv(fd, c, sizeof c, 0);
      if (n <= 0) return got;
      got.append(c, static_cast<size_t>(n));
    }
  }
  // What the server sends until `end` has come (or it closes, or says nothing for a long while).
  std::string until(const std::string& end) const {
    std::string got;
    while (got.find(end) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) break;
      char c[4096];
      const ssize_t n = ::recv(fd, c, sizeof c, 0);
      if (n <= 0) break;
      got.append(c, static_cast<size_t>(n));
    }
    return got;
  }
  std::string status_line() const {
    const std::string got = answer();
    return got.substr(0, got.find("\r\n"));
  }
};

class BoundedServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    limits.body_bytes = 64 * 1024;
    limits.keep_alive = std::chrono::seconds(keep_alive_secs);
    ServerHandlers handlers;
    // The gate every request passes before any of its body is read.
    handlers.gate = [](const ServerRequest& req, ServerResponse& res) {
      if (req.header("X-Key") == "right") return false;
      res.status = 403;
      return true;
    };
    handlers.handle = [this](const ServerRequest& req, ServerResponse& res) {
      if (req.path == "/ping") {
        res.set_content("pong", "text/plain");
      } else if (req.path == "/echo") {
        res.set_content(std::to_string(req.body.size()), "text/plain");
      } else if (req.path == "/nothing") {
        res.status = 201;
      } else if (req.path == "/stream") {
        res.set_header("Content-Type", "text/plain");
        res.stream = [this](std::string& out) {
          for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          out = "first";
          return false;
        };
      } else {
        res.status = 404;
      }
    };
    server = std::make_unique<BoundedServer>(limits, std::move(handlers));
    port = server->bind_loopback();
    ASSERT_GT(port, 0);
    server->start();
  }
  bool pinged() const {
    Raw c(port);
    if (c.send(head("GET", "/ping") + "X-Key: right\r\nConnection: close\r\n\r\n") == 0) return false;
    const std::string got = c.answer();
    return got.starts_with("HTTP/1.1 200") && got.ends_with("\r\n\r\npong");
  }
  std::string head(const std::string& method, const std::string& path) const {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }

  std::unique_ptr<BoundedServer> server;
  int port = 0;
  int keep_alive_secs = 5;
  std::atomic<bool> release{false};  // lets the streamed answer go on
};

TEST_F(BoundedServerTest, RequestsAreAnsweredOverOneKeptConnection) {
  start();
  Raw c(port);
  const std::string ping = head("GET", "/ping") + "X-Key: right\r\n\r\n";
  const std::string post = head("POST", "/echo") + "X-Key: right\r\nContent-Length: 5\r\n\r\nhello";
  const std::string last = head("GET", "/ping") + "X-Key: right\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(c.send(ping + post + last), ping.size() + post.size() + last.size());
  const std::string got = c.answer();
  EXPECT_NE(got.find("pong"), std::string::npos);
  EXPECT_NE(got.find("\r\n\r\n5"), std::string::npos);
  EXPECT_EQ(got.rfind("pong"), got.size() - 4) << got;  // the third answer came too
}

// An answer of a known length leaves with its head in one write: one with no body still comes, head and all, and a
// streamed answer's head does not wait for its first bytes.
TEST_F(BoundedServerTest, HeadsOfAnswersWithoutBodiesAndOfStreamsGoOutAtOnce) {
  start();

  Raw kept(port);
  const std::string nothing = head("POST", "/nothing") + "X-Key: right\r\nContent-Length: 0\r\n\r\n";
  const std::string only_head = head("HEAD", "/ping") + "X-Key: right\r\n\r\n";
  const std::string last = head("GET", "/ping") + "X-Key: right\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(kept.send(nothing + only_head + last), nothing.size() + only_head.size() + last.size());
  const std::string got = kept.answer();
  EXPECT_EQ(got.find("HTTP/1.1 201"), 0u) << got;
  EXPECT_NE(got.find("Content-Length: 4\r\n"), std::string::npos) << got;  // the HEAD answer
  EXPECT_NE(got.rfind("HTTP/1.1 200"), got.find("HTTP/1.1 200")) << got;  // and the last one came
  EXPECT_EQ(got.find("pong"), got.size() - 4) << got;                    // only the last with a body

  Raw streamed(port);
  const std::string get = head("GET", "/stream") + "X-Key: right\r\n\r\n";
  ASSERT_EQ(streamed.send(get), get.size());
  std::string early;
  while (early.find("\r\n\r\n") == std::string::npos) {
    pollfd p{streamed.fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    char c[4096];
    const ssize_t n = ::recv(streamed.fd, c, sizeof c, 0);
    if (n <= 0) break;
    early.append(c, static_cast<size_t>(n));
  }
  EXPECT_EQ(early.find("HTTP/1.1 200"), 0u) << early;
  EXPECT_EQ(early.find("first"), std::string::npos) << early;
  release = true;
  const std::string rest = early + streamed.answer();  // then its chunk, and the last
  EXPECT_NE(rest.find("\r\n\r\n5\r\nfirst\r\n0\r\n\r\n"), std::string::npos) << rest;
}

TEST_F(BoundedServerTest, AKeptConnectionIsAnsweredAgainAndClosedOnceIdlePastItsKeepAlive) {
  keep_alive_secs = 1;
  start();
  Raw c(port);
  const std::string ping = head("GET", "/ping") + "X-Key: right\r\n\r\n";
  for (int i = 0; i < 3; ++i) {  // each after the answer before: the connection waits between them
    ASSERT_EQ(c.send(ping), ping.size());
    const std::string answer = c.until("pong");
    EXPECT_NE(answer.find("pong"), std::string::npos) << i;
    // The client is told how long the connection waits, so that it sends nothing on one about to be closed.
    EXPECT_NE(answer.find("Keep-Alive: timeout=1\r\n"), std::string::npos) << answer;
  }
  pollfd p{c.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);  // closed by the server, well before this
  char byte;
  EXPECT_EQ(::recv(c.fd, &byte, 1, 0), 0);
}

// Kept connections are answered whether a worker stays with them or the waiting thread has them back: more of them
// than workers that stay, a next head that comes in two parts, and one too long for the limits.
TEST_F(BoundedServerTest, KeptConnectionsAreAnsweredWhetherOrNotAWorkerStaysWithThem) {
  for (const size_t lingering : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE("workers that stay: " + std::to_string(lingering));
    ServerLimits limits;
    limits.lingering = lingering;
    start(limits);
    const std::string ping = head("GET", "/ping") + "X-Key: right\r\n\r\n";
    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Raw>(port));
    for (int round = 0; round < 3; ++round) {
      for (auto& c : clients) {
        ASSERT_EQ(c->send(ping), ping.size());
        EXPECT_NE(c->until("pong").find("pong"), std::string::npos) << round;
      }
    }
    Raw& c = *clients[0];
    ASSERT_EQ(c.send(ping.substr(0, 20)), 20u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(c.send(ping.substr(20)), ping.size() - 20);
    EXPECT_NE(c.until("pong").find("pong"), std::string::npos);
    c.send(head("GET", "/ping") + "X-Key: right\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.status_line(), "HTTP/1.1 431 Request Header Fields Too Large");
    server.reset();
  }
}

// Stopping ends at once, with a worker asleep on a kept connection: the connection is closed.
TEST_F(BoundedServerTest, StoppingClosesAKeptConnectionAWorkerWaitsOn) {
  keep_alive_secs = 60;
  start();
  Raw c(port);
  const std::string ping = head("GET", "/ping") + "X-Key: right\r\n\r\n";
  ASSERT_EQ(c.send(ping), ping.size());
  ASSERT_NE(c.until("pong").find("pong"), std::string::npos);
  server->stop();
  pollfd p{c.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  char byte;
  EXPECT_EQ(::recv(c.fd, &byte, 1, 0), 0);
}

TEST_F(BoundedServerTest, HeadsBeyondTheLimitsAreRefused) {
  start();
  struct Case {
    const char* name;
    std::string extra;
  };
  const Case cases[] = {
      {"too many header lines", [] {
         std::string s;
         for (int i = 0; i < 101; ++i) s += "X-N" + std::to_string(i) + ": 1\r\n";
         return s;
       }()},
      {"too long a head", "X-Big: " + std::string(20 * 1024, 'a') + "\r\n"},
      {"a head without end", std::string(20 * 1024, 'a')},
  };
  for (const auto& c : cases) {
    Raw raw(port);
    raw.send(head("GET", "/ping") + "X-Key: right\r\n" + c.extra + "\r\n");
    EXPECT_EQ(raw.status_line(), "HTTP/1.1 431 Request Header Fields Too Large") << c.name;
  }
  EXPECT_TRUE(pinged());
}

// A client that sends its head a byte at a time is let go once the head's time is up; others are answered
// meanwhile.
TEST_F(BoundedServerTest, AHeadThatDoesNotComeWholeInTimeIsDropped) {
  ServerLimits limits;
  limits.head_time = std::chrono::milliseconds(300);
  limits.workers = 2;
  start(limits);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(std::make_unique<Raw>(port));
  std::atomic<bool> done{false};
  std::atomic<int> closed{0};
  std::thread trickle([&] {
    std::vector<bool> gone(slow.size(), false);
    const std::string text = head("GET", "/ping") + "X-Key: right\r\n" + std::string(10'000, 'x');
    for (size_t i = 0; i < text.size() && !done && closed < static_cast<int>(slow.size()); ++i) {
      for (size_t s = 0; s < slow.size(); ++s) {
        if (gone[s]) continue;
        if (slow[s]->answered_or_closed() || slow[s]->send(text.substr(i, 1)) != 1) {
          gone[s] = true;
          ++closed;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_TRUE(pinged());
  trickle.join();
  done = true;
  EXPECT_EQ(closed, 8);
  for (auto& s : slow) EXPECT_EQ(s->answer(), "");  // closed without a word
}

// However a body is framed, the server stops reading it past its cap: the sender is answered or cut off long
// before it has sent all it meant to.
TEST_F(BoundedServerTest, EveryBodyIsCappedHoweverItIsFramed) {
  start();
  std::string chunk(16 * 1024, 'a');
  const std::string chunked = "4000\r\n" + chunk + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string repeat;
  };
  const Case cases[] = {
      {"declared length", "Content-Length: 1000000000\r\n", chunk},
      {"chunks", "Transfer-Encoding: chunked\r\n", chunked},
      {"no length", "", chunk},
  };
  for (const auto& c : cases) {
    Raw raw(port);
    size_t sent = raw.send(head("POST", "/echo") + "X-Key: right\r\n" + c.head + "\r\n");
    const size_t meant = size_t{256} << 20;
    while (sent < meant && !raw.answered_or_closed()) {
      const size_t n = raw.send(c.repeat);
      sent += n;
      if (n < c.repeat.size()) break;
    }
    EXPECT_LT(sent, meant) << c.name;
    const std::string status = raw.status_line();
    EXPECT_TRUE(status.empty() || status.starts_with("HTTP/1.1 4")) << c.name << ": " << status;
  }
  EXPECT_TRUE(pinged());
}

// Out of descriptors, the server leaves the listening socket alone rather than trying again at once; once a
// descriptor is free it takes the connection that waited and answers it.
TEST_F(BoundedServerTest, AConnectionThatCameWhileOutOfDescriptorsIsAnsweredOnceOneIsFree) {
  start();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Every descriptor under the limit taken up while it connects: none is left for the server to accept with.
  ASSERT_TRUE(testing::connect_out_of_descriptors(client, static_cast<uint16_t>(port), std::chrono::milliseconds(300)));
  const std::string ping = head("GET", "/ping") + "X-Key: right\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  std::string got;
  char c[4096];
  pollfd p{client, POLLIN, 0};
  while (::poll(&p, 1, 30'000) > 0) {
    const ssize_t n = ::recv(client, c, sizeof c, 0);
    if (n <= 0) break;
    got.append(c, static_cast<size_t>(n));
  }
  ::close(client);
  EXPECT_TRUE(got.ends_with("pong")) << got;
}

// A request the gate refuses is answered from its head alone: its body is never waited for.
TEST_F(BoundedServerTest, TheGateAnswersBeforeTheBody) {
  start();
  for (const std::string framing : {"Content-Length: 1000000\r\n", "Transfer-Encoding: chunked\r\n"}) {
    Raw raw(port);
    raw.send(head("POST", "/echo") + "X-Key: wrong\r\n" + framing + "\r\n");
    EXPECT_EQ(raw.status_line(), "HTTP/1.1 403 Forbidden") << framing;
  }
}

}  // namespace
}  // namespace zuvra
