// A program of its own: whether libcurl is loaded is a fact of the whole process, so nothing else may run here.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/http.h"
#include "scripted_http_server.h"

namespace zuvra {
namespace {

bool libcurl_loaded() {
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// Requests answered in process (the embedded backend's), answered or timed out, and the texts of their failures,
// leave libcurl and its TLS chain unmapped; the first request elsewhere loads it.
TEST(HttpWithoutLibcurl, RequestsAnsweredInProcessLeaveLibcurlUnloaded) {
  ASSERT_FALSE(libcurl_loaded());
  const std::string origin = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  serve_in_process(origin, [](const HttpRequest& r, std::string_view target, InProcessDeadline) {
    if (target == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return HttpResult{0, 200, r.method == "POST" ? r.body.value_or("") : "ok"};
  });
  HttpRequest get;
  get.url = origin + "/rest/v1/rows";
  HttpConnection kept;
  EXPECT_EQ(http_request(get, &kept).body, "ok");
  EXPECT_EQ(http_request(get, &kept).body, "ok");
  HttpRequest post = get;
  post.method = "POST";
  post.body = "{}";
  EXPECT_EQ(http_request(post).body, "{}");
  HttpRequest slow = get;
  slow.url = origin + "/slow";
  slow.total_timeout = std::chrono::milliseconds(50);
  const HttpResult failed = http_request(slow);
  EXPECT_EQ(failed.curl_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(curl_error_text(failed.curl_code), "Timeout was reached");
  stop_serving_in_process(origin);
  EXPECT_FALSE(libcurl_loaded());

  HttpRequest elsewhere;
  elsewhere.url = origin + "/";
  EXPECT_EQ(http_request(elsewhere).curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(libcurl_loaded());
}

}  // namespace
}  // namespace zuvra
