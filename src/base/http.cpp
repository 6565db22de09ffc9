#include "base/http.h"

#include <curl/curl.h>

#include <mutex>

namespace zuvra {

namespace {

// curl_global_init is not thread-safe: it runs once, before the first handle is made.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Taking fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (size * count > kHttpBodyLimit - body->size()) return 0;
  body->append(data, size * count);
  return size * count;
}

struct Handle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handle() {
    curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

}  // namespace

HttpResult http_request(const HttpRequest& request) {
  init_curl_once();
  HttpResult result;
  Handle h;
  if (h.curl == nullptr) {
    result.curl_code = CURLE_FAILED_INIT;
    return result;
  }
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zuvra/" ZUVRA_VERSION);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  if (request.method != "GET" || request.body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  for (const auto& header : request.headers) h.headers = curl_slist_append(h.headers, header.c_str());
  // No "Expect: 100-continue" round trip before a larger body.
  h.headers = curl_slist_append(h.headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);

  result.curl_code = curl_easy_perform(c);
  if (result.curl_code != CURLE_OK) result.body.clear();
  if (result.curl_code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    result.status = status > 0 && status <= 65535 ? static_cast<uint16_t>(status) : 0;
  }
  return result;
}

std::string curl_error_text(int curl_code) { return curl_easy_strerror(static_cast<CURLcode>(curl_code)); }

}  // namespace zuvra
