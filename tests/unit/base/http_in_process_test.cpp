#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/http.h"

namespace zuvra {
namespace {

// Nothing listens on port 1 here: a request that is not answered in process is refused on the network.
constexpr char kOrigin[] = "http://127.0.0.1:1";

HttpResult get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.total_timeout = std::chrono::seconds(10);
  return http_request(r);
}

TEST(HttpInProcess, OnlyRequestsToTheExactOriginAreAnsweredInProcess) {
  std::string seen;
  serve_in_process(kOrigin, [&](const HttpRequest& r, std::string_view target, InProcessDeadline) {
    seen = r.method + " " + std::string(target);
    return HttpResult{0, 200, "here"};
  });
  const struct {
    std::string url;
    std::string target;  // empty: not answered in process
  } cases[] = {
      {std::string(kOrigin) + "/rest/v1/x?a=1", "GET /rest/v1/x?a=1"},
      {std::string(kOrigin) + "?a", "GET ?a"},
      {kOrigin, "GET "},
      {std::string(kOrigin) + "0/x", ""},
      {std::string(kOrigin) + "@127.0.0.1:2/x", ""},
      {std::string(kOrigin) + "/x#part", ""},
      {std::string(kOrigin) + "/a b", ""},
      {"http://localhost:1/x", ""},
  };
  for (const auto& c : cases) {
    seen.clear();
    const HttpResult r = get(c.url);
    EXPECT_EQ(seen, c.target) << c.url;
    if (c.target.empty()) {
      EXPECT_FALSE(r.answered()) << c.url;
    } else {
      EXPECT_EQ(r.status, 200) << c.url;
      EXPECT_EQ(r.body, "here") << c.url;
    }
  }
  stop_serving_in_process(kOrigin);
  seen.clear();
  EXPECT_EQ(get(std::string(kOrigin) + "/x").curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(seen, "");
}

// A body over the limit, or a server that throws, fails as the same answer over the network would.
TEST(HttpInProcess, FailuresOfTheServerAreTheNetworksFailures) {
  serve_in_process(kOrigin, [](const HttpRequest&, std::string_view target, InProcessDeadline) {
    if (target == "/throws") throw std::runtime_error("broken");
    return HttpResult{0, 200, std::string(kHttpBodyLimit + 1, 'x')};
  });
  const HttpResult big = get(std::string(kOrigin) + "/big");
  const HttpResult thrown = get(std::string(kOrigin) + "/throws");
  stop_serving_in_process(kOrigin);
  EXPECT_EQ(big.curl_code, CURLE_WRITE_ERROR);
  EXPECT_EQ(big.status, 0);
  EXPECT_TRUE(big.body.empty());
  EXPECT_EQ(thrown.curl_code, CURLE_GOT_NOTHING);
  EXPECT_EQ(thrown.status, 0);
}

// The answer is worked out on the caller's own thread, handed the caller's deadline: its total limit from now, or
// none without a limit.
TEST(HttpInProcess, TheAnswerRunsOnTheCallingThreadWithItsDeadline) {
  std::thread::id answered_on;
  InProcessDeadline handed;
  serve_in_process(kOrigin, [&](const HttpRequest&, std::string_view, InProcessDeadline deadline) {
    answered_on = std::this_thread::get_id();
    handed = deadline;
    return HttpResult{0, 204, ""};
  });
  HttpRequest r;
  r.url = std::string(kOrigin) + "/x";
  r.total_timeout = std::chrono::seconds(30);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(http_request(r).status, 204);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  ASSERT_TRUE(handed.has_value());
  EXPECT_GE(*handed, before + r.total_timeout);
  EXPECT_LE(*handed, std::chrono::steady_clock::now() + r.total_timeout);

  r.total_timeout = std::chrono::milliseconds(0);
  std::thread other([&] { EXPECT_EQ(http_request(r).status, 204); });
  const std::thread::id other_id = other.get_id();
  other.join();
  stop_serving_in_process(kOrigin);
  EXPECT_EQ(answered_on, other_id);
  EXPECT_FALSE(handed.has_value());
}

// Stopping waits for the request being answered (the server it calls into may go right after), then sends the
// origin's requests to the network.
TEST(HttpInProcess, StoppingWaitsForTheRequestBeingAnswered) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  serve_in_process(kOrigin, [&](const HttpRequest&, std::string_view, InProcessDeadline) {
    std::unique_lock<std::mutex> l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return HttpResult{0, 204, ""};
  });
  HttpResult answered;
  std::thread asking([&] { answered = get(std::string(kOrigin) + "/slow"); });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return entered; });
  }
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    stop_serving_in_process(kOrigin);
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  asking.join();
  stopping.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(answered.status, 204);
  EXPECT_EQ(get(std::string(kOrigin) + "/x").curl_code, CURLE_COULDNT_CONNECT);
}

// The caller waits no longer than its total limit while another request holds the server's lock: the server gives
// up waiting for it at the deadline it is handed, and the caller fails as a timeout over the network would.
TEST(HttpInProcess, TheTotalLimitHoldsWhileAnotherRequestHoldsTheServersLock) {
  std::timed_mutex server_lock;
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  serve_in_process(kOrigin, [&](const HttpRequest&, std::string_view target, InProcessDeadline deadline)
                                -> std::optional<HttpResult> {
    std::unique_lock<std::timed_mutex> turn(server_lock, std::defer_lock);
    if (!deadline) {
      turn.lock();
    } else if (!turn.try_lock_until(*deadline)) {
      return std::nullopt;
    }
    if (target == "/hold") {
      std::unique_lock<std::mutex> l(m);
      holding = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    return HttpResult{0, 200, std::string(target)};
  });
  HttpResult held;
  std::thread holder([&] {
    HttpRequest r;
    r.url = std::string(kOrigin) + "/hold";
    r.total_timeout = std::chrono::milliseconds(0);  // no limit
    held = http_request(r);
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return holding; });
  }
  HttpRequest r;
  r.url = std::string(kOrigin) + "/quick";
  r.total_timeout = std::chrono::milliseconds(200);
  const HttpResult waited = http_request(r);
  EXPECT_EQ(waited.curl_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(waited.status, 0);
  EXPECT_EQ(curl_error_text(waited.curl_code), "Timeout was reached");
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_EQ(held.body, "/hold");
  r.total_timeout = std::chrono::seconds(10);
  EXPECT_EQ(http_request(r).body, "/quick");
  stop_serving_in_process(kOrigin);
}

}  // namespace
}  // namespace zuvra
