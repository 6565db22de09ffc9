/*
 * Drives http_request() over real sockets against a scripted server on loopback, and checks both
 * what the caller gets back and what went over the wire. A test queues actions with server.then(),
 * sends its requests, then reads requests() and connections() to see what arrived and how often.
 * With nothing queued the server answers "ok". A request sent without an HttpConnection gets a
 * connection of its own; one passed in is reused, and replaced or retried under the rules the
 * later tests set out. Failures are told apart by curl codes.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/http.h"
#include "base/http_curl.h"
#include "scripted_http_server.h"

namespace zuvra {
namespace {

using testing::ScriptedHttpServer;
using testing::ServerAction;

// The client against a real server on 127.0.0.1 (not answered in process: over libcurl).
class HttpClientTest : public ::testing::Test {
 protected:
  HttpResult send(const HttpRequest& request, HttpConnection* kept = nullptr) { return http_request(request, kept); }
  HttpRequest get(const std::string& target) {
    HttpRequest r;
    r.url = server.url() + target;
    return r;
  }

  // New for each test, so request counts and connection numbers start afresh.
  ScriptedHttpServer server;
};

TEST_F(HttpClientTest, AnswersComeBackWithTheirStatusAndBody) {
  struct Case {
    std::string reply;
    bool close_after;
    uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello", false, 201, "hello"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", false, 404, "nope"},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, 200,
       "hello world"},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", true, 200, "until the end"},  // no length: read until closed
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08", false, 200,
       "\x1f\x8b\x08"},  // as it came
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", false, 302, ""},  // not followed
  };
  for (const auto& c : cases) {
    // One reply is queued per request, so each case is answered by its own text.
    server.then({.reply = c.reply, .close_after = c.close_after});
    const HttpResult r = send(get("/x?a=1,2&b=%20"));
    ASSERT_TRUE(r.answered()) << c.reply << ": " << r.curl_code;
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.body, c.body) << c.reply;
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(cases));  // the redirect was not followed
  EXPECT_EQ(seen[0].request_line(), "GET /x?a=1,2&b=%20 HTTP/1.1");
}

TEST_F(HttpClientTest, SendsTheMethodHeadersAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    std::string content_type;    // "" when none is sent
    std::string content_length;  // "" when none is sent
  };
  // Seven bytes, the length expected in the table. A POST with no body and a DELETE with an empty
  // one both announce length 0 and the form type, while a GET announces neither.
  const std::string json = R"({"a":1})";
  const Case cases[] = {
      {"GET", std::nullopt, {"apikey: k", "Authorization: Bearer t"}, "", ""},
      {"POST", json, {"Content-Type: application/json", "Prefer: resolution=merge-duplicates"}, "application/json",
       "7"},
      {"POST", std::nullopt, {}, "application/x-www-form-urlencoded", "0"},
      {"PATCH", json, {"Content-Type: application/json"}, "application/json", "7"},
      {"DELETE", std::string(), {}, "application/x-www-form-urlencoded", "0"},
      {"POST", std::string(200'000, 'b'), {"Content-Type: text/plain"}, "text/plain", "200000"},
  };
  for (const auto& c : cases) {
    HttpRequest r = get("/rest/v1/rows?id=eq.1");
    r.method = c.method;
    r.body = c.body;
    r.headers = c.headers;
    EXPECT_TRUE(send(r).answered()) << c.method;
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto& c = cases[i];
    const auto& s = seen[i];
    EXPECT_EQ(s.request_line(), c.method + " /rest/v1/rows?id=eq.1 HTTP/1.1") << i;
    EXPECT_EQ(s.header("Host"), "127.0.0.1:" + std::to_string(server.port())) << i;
    EXPECT_EQ(s.header("User-Agent"), "zuvra/" ZUVRA_VERSION) << i;
    EXPECT_EQ(s.header("Accept"), "*/*") << i;
    EXPECT_EQ(s.header("Content-Type"), c.content_type) << i;
    EXPECT_EQ(s.header("Content-Length"), c.content_length) << i;
    // libcurl may ask leave with Expect: 100-continue before it sends a large body; the
    // 200'000-byte case shows that this is not done.
    EXPECT_FALSE(s.has_header("Expect")) << i;
    EXPECT_FALSE(s.has_header("Connection")) << i;
    for (const auto& h : c.headers) {
      const size_t colon = h.find(':');
      // Two characters are skipped, the colon and the space: in "apikey: k" the colon is at 6 and
      // the value starts at 8.
      EXPECT_EQ(s.header(h.substr(0, colon)), h.substr(colon + 2)) << i;
    }
    EXPECT_EQ(s.body, c.body.value_or("")) << i;
  }
}

TEST_F(HttpClientTest, AnAnswerOverTheBodyLimitIsAWriteErrorWithNoBody) {
  // The limit itself still fits and one byte more does not, so the two halves of the test hold the
  // boundary from both sides.
  const std::string at_limit(kHttpBodyLimit, 'x');
  const std::string length = "Content-Length: " + std::to_string(at_limit.size());
  server.then({.reply = "HTTP/1.1 200 OK\r\n" + length + "\r\n\r\n" + at_limit});
  const HttpResult fits = send(get("/big"));
  ASSERT_TRUE(fits.answered());
  EXPECT_EQ(fits.body.size(), kHttpBodyLimit);

  // A declared length is known before the body arrives, while a chunked answer shows its size only
  // as it comes in; both must end in the same code.
  for (const std::string& framing : {std::string("Content-Length: ") + std::to_string(kHttpBodyLimit + 1),
                                     std::string("Transfer-Encoding: chunked")}) {
    std::string reply = "HTTP/1.1 200 OK\r\n" + framing + "\r\n\r\n";
    if (framing.starts_with("Content-Length")) {
      reply += at_limit + "y";
    } else {
      char size[32];
      // A chunk announces its size in hexadecimal, here one more than the limit; a limit of 16
      // would give 17, written 11.
      std::snprintf(size, sizeof size, "%zx\r\n", at_limit.size() + 1);
      reply += size + at_limit + "y\r\n0\r\n\r\n";
    }
    server.then({.reply = reply});
    const HttpResult over = send(get("/big"));
    EXPECT_EQ(over.curl_code, CURLE_WRITE_ERROR) << framing;
    EXPECT_EQ(over.status, 0) << framing;
    EXPECT_TRUE(over.body.empty()) << framing;
  }
}

// A server that holds the answer, or sends it a byte at a time (each byte well within any single wait, the whole
// in some 12 s), is given up on at the request's total limit.
TEST_F(HttpClientTest, ASlowOrTricklingAnswerTimesOut) {
  // Silence, a slow body and a slow header: a limit watched only while body bytes come in would
  // miss the last.
  for (const ServerAction& action :
       {ServerAction{.hold = true},
        ServerAction{.reply = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 't'),
                     .trickle = true},
        ServerAction{.reply = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 's') + "\r\nContent-Length: 2\r\n\r\nok",
                     .trickle = true}}) {
    server.then(action);
    HttpRequest r = get("/slow");
    r.total_timeout = std::chrono::milliseconds(600);
    const HttpResult slow = send(r);
    EXPECT_EQ(slow.curl_code, CURLE_OPERATION_TIMEDOUT) << action.reply.substr(0, 40);
    EXPECT_TRUE(slow.body.empty());
  }
}

TEST_F(HttpClientTest, ARefusedPortCannotConnect) {
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/x";
  // Far longer than a refusal takes on loopback, so the failure is the refused port's own and not
  // a timeout.
  r.connect_timeout = std::chrono::milliseconds(10'000);
  const HttpResult refused = send(r);
  EXPECT_EQ(refused.curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(curl_error_text(refused.curl_code), "Couldn't connect to server");
}

// A server whose queue of connections is full drops the next one's opening: the connect limit ends the wait. Were
// it not honoured, the server taking up its queue a few seconds later would let the request through and answer it.
TEST_F(HttpClientTest, AConnectionNotTakenUpEndsAtTheConnectLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, which getsockname() then writes into addr for the
  // fillers and the request to use.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t size = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;  // not taken up for now: they fill the queue
  // Non-blocking, so that connect() returns at once even when the queue has no room.
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool served = false;  // the thread took the fillers over
  std::thread late_server([&] {
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Leaves the fillers alone if the test is done within 3 s; otherwise the thread starts
      // serving.
      if (done_changed.wait_for(lock, std::chrono::seconds(3), [&] { return done; })) return;
    }
    served = true;
    for (const int fd : fillers) ::close(fd);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // The shutdown() at the end of the test makes accept4() fail, which is the way out of this
      // loop.
      if (fd < 0) return;
      std::string head;
      char chunk[1024];
      ssize_t n;
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        head.append(chunk, static_cast<size_t>(n));
      }
      // A filler was closed without sending anything, so its head is empty and it gets no answer.
      if (!head.empty()) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });

  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  r.connect_timeout = std::chrono::milliseconds(300);
  // Both limits report the same code, so this one is set far off: an ignored connect limit then
  // shows as an answer and not as a timeout.
  r.total_timeout = std::chrono::seconds(60);
  EXPECT_EQ(send(r).curl_code, CURLE_OPERATION_TIMEDOUT);

  {
    // The order counts: done wakes a thread still waiting, shutdown() one already in accept4(),
    // and only after the join may served be read and the sockets closed.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  ::shutdown(listener, SHUT_RDWR);
  late_server.join();
  // Whoever took the fillers over closes them, so that no descriptor is closed twice.
  if (!served) {
    for (const int fd : fillers) ::close(fd);
  }
  ::close(listener);
}

TEST_F(HttpClientTest, ServerFailuresCarryLibcurlsCodes) {
  struct Case {
    ServerAction action;
    int code;
  };
  // How far the answer got decides the code: not a byte is GOT_NOTHING, a reset is RECV_ERROR, a
  // body or chunk cut short is PARTIAL_FILE, and a chunk size that is not hexadecimal, zz, is
  // RECV_ERROR again.
  const Case cases[] = {
      {{.reply = "", .close_after = true}, CURLE_GOT_NOTHING},
      {{.reset = true}, CURLE_RECV_ERROR},
      {{.reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", .close_after = true}, CURLE_PARTIAL_FILE},
      {{.reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", .close_after = true},
       CURLE_PARTIAL_FILE},
      {{.reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", .close_after = true},
       CURLE_RECV_ERROR},
  };
  for (const auto& c : cases) {
    server.then(c.action);
    const HttpResult r = send(get("/fails"));
    EXPECT_EQ(r.curl_code, c.code) << c.action.reply;
    // Three of the cases had already sent a 200 status line; it is not passed on when the body
    // fails.
    EXPECT_EQ(r.status, 0) << c.action.reply;
    EXPECT_TRUE(r.body.empty()) << c.action.reply;
  }
  // Each went over a new connection, and none was sent twice.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(HttpClientTest, AKeptConnectionCarriesTheNextRequest) {
  HttpConnection kept;
  EXPECT_EQ(send(get("/one"), &kept).body, "ok");
  EXPECT_EQ(send(get("/two"), &kept).body, "ok");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].connection, 1);
  EXPECT_EQ(seen[1].connection, 1);
  EXPECT_EQ(server.connections(), 1);

  // Without a kept connection each request has its own.
  EXPECT_TRUE(send(get("/three")).answered());
  EXPECT_TRUE(send(get("/four")).answered());
  // One for the kept connection and one each for the last two requests.
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(HttpClientTest, AKeptConnectionTheServerClosedIsReplaced) {
  HttpConnection kept;
  server.then({.close_after = true});  // closed after the answer, which did not say so
  EXPECT_TRUE(send(get("/one"), &kept).answered());
  // Waits until connection 1 is closed, so that the second request meets a dead connection; sent
  // sooner, it could run into the case of the next test.
  ASSERT_TRUE(server.wait_closed(1));
  const HttpResult next = send(get("/two"), &kept);
  ASSERT_TRUE(next.answered()) << next.curl_code;
  EXPECT_EQ(next.body, "ok");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].connection, 2);
}

// The server closes the kept connection as the request arrives, without a byte back: the request goes once more
// over a new connection. One that got part of an answer is not sent again.
TEST_F(HttpClientTest, AKeptConnectionThatGaveNothingBackIsTriedOnceMore) {
  HttpConnection kept;
  EXPECT_TRUE(send(get("/one"), &kept).answered());
  server.then({.reply = "", .close_after = true});
  const HttpResult retried = send(get("/two"), &kept);
  ASSERT_TRUE(retried.answered()) << retried.curl_code;
  auto seen = server.requests();
  // /one, /two and /two again: the caller made two calls and the server saw three requests.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].connection, 1);
  EXPECT_EQ(seen[2].connection, 2);
  EXPECT_EQ(seen[2].request_line(), "GET /two HTTP/1.1");

  server.then({.reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", .close_after = true});
  const HttpResult cut = send(get("/three"), &kept);
  EXPECT_EQ(cut.curl_code, CURLE_PARTIAL_FILE);
  // A second try would have made this 5; once part of an answer is back, the server may already
  // have acted on the request.
  EXPECT_EQ(server.requests().size(), 4u);

  // Nothing back over a new connection: no second try.
  server.then({.reply = "", .close_after = true});
  const HttpResult dropped = send(get("/four"), &kept);
  EXPECT_EQ(dropped.curl_code, CURLE_GOT_NOTHING);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(HttpClient, LocalhostAndIpv6Reach) {
  ScriptedHttpServer server;
  HttpRequest r;
  r.url = "http://localhost:" + std::to_string(server.port()) + "/l";
  const HttpResult by_name = http_request(r);
  ASSERT_TRUE(by_name.answered()) << by_name.curl_code;
  EXPECT_EQ(server.requests().at(0).header("Host"), "localhost:" + std::to_string(server.port()));

  // A closed port is enough: failing to connect, and not failing on the URL, shows that the
  // bracketed address was understood.
  r.url = "http://[::1]:" + std::to_string(testing::closed_loopback_port()) + "/v6";
  EXPECT_EQ(http_request(r).curl_code, CURLE_COULDNT_CONNECT);
}

// The texts given without libcurl are libcurl's own, byte for byte.
TEST(CurlErrorText, TheCodesNamedWithoutLibcurlReadAsLibcurlsOwn) {
  for (const int code : {CURLE_OK, CURLE_COULDNT_CONNECT, CURLE_WEIRD_SERVER_REPLY, CURLE_PARTIAL_FILE,
                         CURLE_WRITE_ERROR, CURLE_OPERATION_TIMEDOUT, CURLE_GOT_NOTHING, CURLE_SEND_ERROR,
                         CURLE_RECV_ERROR, CURLE_FAILED_INIT, CURLE_OUT_OF_MEMORY}) {
    EXPECT_EQ(curl_error_text(code), curl_library_error_text(code)) << code;
  }
}

}  // namespace
}  // namespace zuvra
