#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
  serve_in_process(kOrigin, [&](const HttpRequest& r, std::string_view target) {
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

TEST(HttpInProcess, AnAnswerOverTheBodyLimitFailsAsOverTheNetwork) {
  serve_in_process(kOrigin, [](const HttpRequest&, std::string_view) {
    return HttpResult{0, 200, std::string(kHttpBodyLimit + 1, 'x')};
  });
  const HttpResult r = get(std::string(kOrigin) + "/big");
  stop_serving_in_process(kOrigin);
  EXPECT_EQ(r.curl_code, CURLE_WRITE_ERROR);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.body.empty());
}

// Stopping waits for the request being answered (the server it calls into may go right after), then sends the
// origin's requests to the network.
TEST(HttpInProcess, StoppingWaitsForTheRequestBeingAnswered) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  serve_in_process(kOrigin, [&](const HttpRequest&, std::string_view) {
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

// The caller waits no longer than its total limit: a slower answer fails as a timeout over the network would, and
// stopping still waits for the answer the caller gave up on.
TEST(HttpInProcess, AnAnswerSlowerThanTheTotalLimitTimesOut) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false, finished = false;
  serve_in_process(kOrigin, [&](const HttpRequest&, std::string_view) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return release; });
    finished = true;
    return HttpResult{0, 200, "late"};
  });
  HttpRequest r;
  r.url = std::string(kOrigin) + "/slow";
  r.total_timeout = std::chrono::milliseconds(200);
  const HttpResult late = http_request(r);
  EXPECT_EQ(late.curl_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(curl_error_text(late.curl_code), "Timeout was reached");
  std::thread stopping([&] { stop_serving_in_process(kOrigin); });
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  stopping.join();
  std::lock_guard<std::mutex> l(m);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace zuvra
