// An HTTP client in process over libcurl: one easy handle per request, no connection kept, no redirect followed.
// Shared by every request the program sends to a server (the backend, the AI classifier).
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

// Sends the request and waits for the answer, the time limit or a transport failure. Any thread may call it.
HttpResult http_request(const HttpRequest& request);

// libcurl's description of one of its error codes.
std::string curl_error_text(int curl_code);

}  // namespace zuvra
