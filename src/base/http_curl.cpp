#include "base/http_curl.h"

#include <curl/curl.h>

#include "base/library.h"

namespace zuvra {

namespace {

// libcurl, loaded on the first request: an idle program that makes none never maps it and its TLS chain.
struct Curl {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* handle) = nullptr;
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
  void (*easy_cleanup)(CURL* handle) = nullptr;
  void (*easy_reset)(CURL* handle) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
};

// The library, initialised once (curl_global_init is not thread-safe: it runs before the first handle is made);
// nullptr when it cannot be loaded.
const Curl* curl() {
  static const Curl* loaded = []() -> const Curl* {
    static Curl c;
    void* lib = load_library("libcurl.so.4");
    const bool bound = bind_symbol(lib, "curl_global_init", c.global_init) &&
                       bind_symbol(lib, "curl_easy_init", c.easy_init) &&
                       bind_symbol(lib, "curl_easy_setopt", c.easy_setopt) &&
                       bind_symbol(lib, "curl_easy_perform", c.easy_perform) &&
                       bind_symbol(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                       bind_symbol(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                       bind_symbol(lib, "curl_easy_reset", c.easy_reset) &&
                       bind_symbol(lib, "curl_easy_strerror", c.easy_strerror) &&
                       bind_symbol(lib, "curl_slist_append", c.slist_append) &&
                       bind_symbol(lib, "curl_slist_free_all", c.slist_free_all);
    if (!bound || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &c;
  }();
  return loaded;
}

// Taking fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (size * count > kHttpBodyLimit - body->size()) return 0;
  body->append(data, size * count);
  return size * count;
}

// The easy handle of one request: a new one, cleaned up (its connection closed) after the request, or a kept
// one, reset to no options (its open connections stay) and left for the next request.
struct Handle {
  Handle(const Curl& c, CURL* kept) : api(c), curl(kept != nullptr ? kept : c.easy_init()), owned(kept == nullptr) {
    if (!owned) api.easy_reset(curl);
  }
  ~Handle() {
    api.slist_free_all(headers);
    if (owned && curl != nullptr) api.easy_cleanup(curl);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const Curl& api;
  CURL* curl = nullptr;
  bool owned = true;
  curl_slist* headers = nullptr;
};

}  // namespace

void close_curl_handle(void* handle) {
  if (handle == nullptr) return;
  if (const Curl* api = curl()) api->easy_cleanup(static_cast<CURL*>(handle));
}

HttpResult curl_request(const HttpRequest& request, HttpConnection* kept) {
  HttpResult result;
  const Curl* api = curl();
  if (api == nullptr) {
    result.curl_code = CURLE_FAILED_INIT;
    return result;
  }
  const Curl& l = *api;
  if (kept != nullptr && kept->curl_handle() == nullptr) kept->curl_handle() = l.easy_init();
  Handle h(l, kept != nullptr ? static_cast<CURL*>(kept->curl_handle()) : nullptr);
  if (h.curl == nullptr) {
    result.curl_code = CURLE_FAILED_INIT;
    return result;
  }
  CURL* c = h.curl;
  l.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  l.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  l.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  l.easy_setopt(c, CURLOPT_USERAGENT, "zuvra/" ZUVRA_VERSION);
  l.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.connect_timeout.count() > 0) {
    l.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.body) {
    l.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    l.easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    l.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    l.easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  if (request.method != "GET" || request.body) l.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  for (const auto& header : request.headers) h.headers = l.slist_append(h.headers, header.c_str());
  // No "Expect: 100-continue" round trip before a larger body.
  h.headers = l.slist_append(h.headers, "Expect:");
  l.easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  l.easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  l.easy_setopt(c, CURLOPT_WRITEDATA, &result.body);

  result.curl_code = l.easy_perform(c);
  if (result.curl_code != CURLE_OK) result.body.clear();
  if (result.curl_code == CURLE_OK) {
    long status = 0;
    l.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    result.status = status > 0 && status <= 65535 ? static_cast<uint16_t>(status) : 0;
  }
  return result;
}

std::string curl_library_error_text(int curl_code) {
  if (const Curl* api = curl()) return api->easy_strerror(static_cast<CURLcode>(curl_code));
  return "libcurl could not be loaded";
}

}  // namespace zuvra
