/*
 * Exercises the loopback listener over real TCP connections on 127.0.0.1. The parsing of the
 * request line and the two answer pages are checked on their own first; the socket tests then
 * compare whole replies against loopback_reply(). Since the listener's wait blocks until a code
 * arrives or time runs out, most tests run it on a second thread through std::async and play the
 * browser from the test thread. Listeners are opened on port 0, so the kernel picks a free port
 * and the clients ask port() for it.
 */
#include "account/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include "support/out_of_descriptors.h"

namespace zuvra {
namespace {

using namespace std::chrono_literals;

// A client of the listener: connects, sends `request` (possibly nothing), and reads the answer until the listener
// closes the connection.
struct RawClient {
  // Owned by this object and closed in the destructor. A copy would close the same descriptor
  // twice, so lists of clients hold them through unique_ptr.
  int fd = -1;
  explicit RawClient(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect failed";
  }
  ~RawClient() { ::close(fd); }
  // ASSERT_EQ only leaves this function, so the test itself goes on after a short send. With
  // MSG_NOSIGNAL a listener that has already closed gives an error here instead of a SIGPIPE that
  // would kill the test program.
  void send(std::string_view text) const { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }
  // Blocks until the listener closes its end. An orderly close (0) and a socket error (-1) both
  // end the loop, so a broken connection shows up as a text that is too short.
  std::string read_all() const {
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// One request per connection. Something must be serving the port on another thread, or the read
// never returns.
std::string exchange(uint16_t port, std::string_view request) {
  RawClient c(port);
  c.send(request);
  return c.read_all();
}

TEST(LoopbackRequest, CodeOnlyFromGetAuthCallback) {
  struct Case {
    const char* request;
    std::optional<std::string> code;
  };
  // Each row varies one thing: the order of parameters, the spacing, the line ending, the path,
  // the method or the parameter's name. A bare "\n" is enough to end the request line, but some
  // line end has to be there.
  const Case cases[] = {
      {"GET /auth/callback?code=abc&state=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "abc"},
      {"GET /auth/callback?state=x&code=abc HTTP/1.1\n", "abc"},
      {"GET /auth/callback?code=a%2Bb+c HTTP/1.1\r\n", "a%2Bb+c"},  // verbatim: no decoding
      {"GET /auth/callback?code=abc?x=1 HTTP/1.1\r\n", "abc"},       // the query ends at the next "?"
      {"GET  /auth/callback?code=abc   HTTP/1.1\r\n", "abc"},
      {"GET /auth/callback?code=&code=abc HTTP/1.1\r\n", std::nullopt},  // the first code piece decides
      {"GET /auth/callback?xcode=abc HTTP/1.1\r\n", std::nullopt},
      {"GET /auth/callback?error=access_denied&error_description=x HTTP/1.1\r\n", std::nullopt},
      {"GET /auth/callback HTTP/1.1\r\n", std::nullopt},
      {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
      {"GET /?code=abc HTTP/1.1\r\n", std::nullopt},
      {"GET /auth/callback/x?code=abc HTTP/1.1\r\n", std::nullopt},
      {"GET /other/auth/callback?code=abc HTTP/1.1\r\n", std::nullopt},
      {"POST /auth/callback?code=abc HTTP/1.1\r\n", std::nullopt},
      {"get /auth/callback?code=abc HTTP/1.1\r\n", std::nullopt},
      {"GET /auth/callback?code=abc HTTP/1.1", std::nullopt},  // the request line never ended
      {"GET\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(code_from_request(c.request), c.code) << c.request;
}

TEST(LoopbackReply, PageWithItsHead) {
  const std::string reply = loopback_reply();
  // The 465 is the byte length of the success page, so a change to that page's text has to be
  // carried over here.
  EXPECT_TRUE(reply.starts_with(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 465\r\nConnection: close\r\n\r\n"
      "<!doctype html>"));
  EXPECT_TRUE(reply.ends_with("</html>"));
  EXPECT_NE(reply.find("Signed in to Zuvra"), std::string::npos);
  const std::string refused = loopback_reply(false);
  EXPECT_EQ(refused.find("Signed in"), std::string::npos);
  EXPECT_NE(refused.find("Sign-in did not complete"), std::string::npos);
}

TEST(LoopbackListener, AnswersOtherRequestsAndWaitsOnForTheCallback) {
  LoopbackListener listener(0);
  ASSERT_TRUE(listener.listening());
  const uint16_t port = listener.port();
  // The first time bounds the whole wait, the second how long one connection may take to send its
  // request line.
  auto code = std::async(std::launch::async, [&] { return listener.wait_for_code({30s, 5s}); });
  // Each exchange also proves that the one before it did not end the wait: a listener that had
  // stopped would refuse the next connection. The last entry is two bytes that are not text,
  // followed by a line end.
  for (const char* other : {"GET /favicon.ico HTTP/1.1\r\n\r\n", "GET /?code=stolen HTTP/1.1\r\n\r\n",
                            "POST /auth/callback?code=posted HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                            "GET /auth/callback?error=access_denied HTTP/1.1\r\n\r\n", "\xff\xfe\r\n"}) {
    EXPECT_EQ(exchange(port, other), loopback_reply(false)) << other;
  }
  EXPECT_EQ(exchange(port, "GET /auth/callback?code=good&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            loopback_reply());
  EXPECT_EQ(code.get(), "good");
  // The listener is gone once it has its code.
  EXPECT_TRUE(LoopbackListener(port).listening());
}

TEST(LoopbackListener, RequestLineInPiecesIsReadToItsEnd) {
  LoopbackListener listener(0);
  const uint16_t port = listener.port();
  auto code = std::async(std::launch::async, [&] { return listener.wait_for_code({30s, 10s}); });
  RawClient c(port);
  c.send("GET /auth/callback?co");
  // Gives the listener time to read the first piece alone; sent back to back, both could arrive in
  // a single read. The cut falls inside the name "code", so neither piece holds a usable
  // parameter.
  std::this_thread::sleep_for(50ms);
  c.send("de=split HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_all(), loopback_reply());
  EXPECT_EQ(code.get(), "split");
}

TEST(LoopbackListener, IdleConnectionIsAnsweredAfterItsReadLimitAndTheWaitGoesOn) {
  LoopbackListener listener(0);
  const uint16_t port = listener.port();
  // Only 200 ms per connection against 60 s for the whole wait, so the silent client is dropped
  // long before the wait itself could end.
  auto code = std::async(std::launch::async, [&] { return listener.wait_for_code({60s, 200ms}); });
  RawClient idle(port);  // connects and says nothing
  EXPECT_EQ(idle.read_all(), loopback_reply(false));
  EXPECT_EQ(exchange(port, "GET /auth/callback?code=after-idle HTTP/1.1\r\n\r\n"), loopback_reply());
  EXPECT_EQ(code.get(), "after-idle");
}

// Looks without waiting, because the poll time is 0. A closed connection also counts as readable,
// so false means that the client was neither answered nor let go.
bool has_answer(const RawClient& c) {
  pollfd p{c.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST(LoopbackListener, IdleClientsAndRefusedCodesHoldUpNobody) {
  LoopbackListener listener(0);
  const uint16_t port = listener.port();
  // Filled by on_code on the serving thread. The test reads it only after the reply to that code
  // has arrived, which the listener sends after on_code returns.
  std::vector<std::string> codes;
  CallbackHandler handler;
  // Fixed once, outside the handler. Adding 120 s to the clock inside it would move the end of the
  // wait forward at every call.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  handler.deadline = [deadline] { return deadline; };
  handler.on_code = [&codes](const std::string& code) {
    codes.push_back(code);
    return code == "real";
  };
  // The idle clients' read limit is longer than the whole test may take.
  auto served = std::async(std::launch::async, [&] { return listener.serve(handler, 100s); });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawClient>(port));
  RawClient half(port);
  half.send("GET /auth/callback?code=never-fin");  // a request line that never ends

  // A code the owner refuses is answered as such, after on_code, and the wait goes on.
  EXPECT_EQ(exchange(port, "GET /auth/callback?code=stray HTTP/1.1\r\n\r\n"), loopback_reply(false));
  EXPECT_EQ(codes, std::vector<std::string>{"stray"});
  for (const auto& c : idle) EXPECT_FALSE(has_answer(*c));
  EXPECT_FALSE(has_answer(half));

  EXPECT_EQ(exchange(port, "GET /auth/callback?code=real HTTP/1.1\r\n\r\n"), loopback_reply(true));
  // 30 s is well below both the 100 s read limit and the 120 s deadline, so being ready by then
  // means the accepted code ended serve().
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_EQ(codes, (std::vector<std::string>{"stray", "real"}));
  // Whoever was still connected is let go when the listener closes.
  for (const auto& c : idle) EXPECT_EQ(c->read_all(), "");
}

TEST(LoopbackListener, ManyConnectionsLetTheOldestGo) {
  LoopbackListener listener(0);
  const uint16_t port = listener.port();
  auto code = std::async(std::launch::async, [&] { return listener.wait_for_code({120s, 100s}); });
  std::vector<std::unique_ptr<RawClient>> idle;
  // More than the listener keeps open at once, whereas the 20 idle clients and the half request of
  // the test above were all kept. The 100 s read limit is there so that the first client is let go
  // for lack of room and not for being idle.
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawClient>(port));
  // The first ones are answered to make room; the callback still gets through.
  EXPECT_EQ(idle.front()->read_all(), loopback_reply(false));
  EXPECT_EQ(exchange(port, "GET /auth/callback?code=c HTTP/1.1\r\n\r\n"), loopback_reply(true));
  ASSERT_EQ(code.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(code.get(), "c");
}

// Out of descriptors, the listener waits for one instead of giving up the sign-in: the browser's callback that came
// meanwhile is taken once a descriptor is free.
TEST(LoopbackListener, ACallbackThatCameWhileOutOfDescriptorsIsTakenOnceOneIsFree) {
  LoopbackListener listener(0);
  const uint16_t port = listener.port();
  auto code = std::async(std::launch::async, [&] { return listener.wait_for_code({60s, 10s}); });
  // Created before the descriptors run out, since socket() would fail then. Connecting needs no
  // further descriptor on this side; accepting does on the listener's side.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // The callback connects while every descriptor is taken: the listener's accept fails meanwhile.
  ASSERT_TRUE(testing::connect_out_of_descriptors(client, port, 300ms));
  const std::string callback = "GET /auth/callback?code=late HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(client, callback.data(), callback.size(), MSG_NOSIGNAL), static_cast<ssize_t>(callback.size()));
  std::string got;
  char buf[1024];
  // The same reading loop as RawClient::read_all. RawClient does not fit here because its
  // constructor makes the socket and connects in one go.
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(client);
  EXPECT_EQ(got, loopback_reply());
  EXPECT_EQ(code.get(), "late");
}

TEST(LoopbackListener, NothingWhenTheWaitRunsOut) {
  LoopbackListener listener(0);
  const uint16_t port = listener.port();
  // Called on the test thread, as no client is needed and the wait ends by itself after 300 ms.
  EXPECT_EQ(listener.wait_for_code({300ms, 100ms}), std::nullopt);
  EXPECT_FALSE(listener.listening());
  EXPECT_TRUE(LoopbackListener(port).listening());  // the port is free again
}

TEST(LoopbackListener, BusyPortIsReportedAsSuch) {
  LoopbackListener first(0);
  ASSERT_TRUE(first.listening());
  LoopbackListener second(first.port());
  EXPECT_FALSE(second.listening());
  EXPECT_EQ(second.bind_error(), EADDRINUSE);
  // The same nullopt as for a wait that ran out, so a caller has to check listening() first to
  // tell the two apart.
  EXPECT_EQ(second.wait_for_code({1s, 1s}), std::nullopt);
}

}  // namespace
}  // namespace zuvra
