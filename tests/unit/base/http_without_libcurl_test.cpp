// A program of its own: whether libcurl is loaded is a fact of the whole process, so nothing else may run here.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "scripted_http_server.h"

namespace zuvra {
namespace {

bool libcurl_loaded() {
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// Requests to this machine over plain http (the embedded backend's), kept or not, answered or failed, and the
// texts of their failures, leave libcurl and its TLS chain unmapped; the first request elsewhere loads it.
TEST(HttpWithoutLibcurl, LoopbackRequestsLeaveLibcurlUnloaded) {
  ASSERT_FALSE(libcurl_loaded());
  testing::ScriptedHttpServer server;
  HttpRequest get;
  get.url = server.url() + "/rest/v1/rows";
  HttpConnection kept;
  EXPECT_EQ(http_request(get, &kept).body, "ok");
  EXPECT_EQ(http_request(get, &kept).body, "ok");
  HttpRequest post = get;
  post.method = "POST";
  post.body = "{}";
  EXPECT_TRUE(http_request(post).answered());
  server.then({.reply = "", .close_after = true});
  const HttpResult failed = http_request(get);
  EXPECT_EQ(failed.curl_code, CURLE_GOT_NOTHING);
  EXPECT_EQ(curl_error_text(failed.curl_code), "Server returned nothing (no headers, no data)");
  EXPECT_FALSE(libcurl_loaded());

  HttpRequest elsewhere;
  elsewhere.url = "https://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/";
  EXPECT_EQ(http_request(elsewhere).curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(libcurl_loaded());
}

}  // namespace
}  // namespace zuvra
