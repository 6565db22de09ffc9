// An HTTP client in process over libcurl: one easy handle per request and no connection kept, unless the caller
// holds an HttpConnection for a run of requests; no redirect followed. Shared by every request the program sends
// to a server (the backend, the AI classifier).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zuvra {

// The largest answer body taken; a larger one is a failure (CURLE_WRITE_ERROR) with no body.
inline constexpr size_t kHttpBodyLimit = size_t{4} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is; a POST without a body sends an empty one
  // Time allowed to connect, and for the whole request. Zero connect time: only the total limit applies.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{20'000};
};

struct HttpResult {
  int curl_code = 0;    // libcurl's CURLcode; 0 when an answer arrived
  uint16_t status = 0;  // the HTTP status of the answer, 0 when none arrived
  std::string body;     // the raw bytes of the answer's body

  bool answered() const { return curl_code == 0; }
};

// One libcurl handle kept for a run of requests from one thread (a loop that asks the same server again and
// again): its connection (and TLS session) stays open between them instead of a new one for each. Each request
// is sent exactly as without it; only the connection may be one that is already open.
class HttpConnection {
 public:
  HttpConnection() = default;
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

 private:
  friend HttpResult http_request(const HttpRequest& request, HttpConnection* kept);
  void* handle_ = nullptr;  // the CURL easy handle, made on the first request
};

// Sends the request and waits for the answer, the time limit or a transport failure. Any thread may call it;
// with `kept`, over that handle's open connection when it can (one thread at a time per HttpConnection).
HttpResult http_request(const HttpRequest& request, HttpConnection* kept = nullptr);

// libcurl's description of one of its error codes.
std::string curl_error_text(int curl_code);

}  // namespace zuvra
