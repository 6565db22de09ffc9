// An HTTP client in process: one connection per request and none kept, unless the caller holds an HttpConnection
// for a run of requests; no redirect followed. Shared by every request the program sends to a server (the backend,
// the AI classifier). A server in this very process (the embedded backend) answers on the caller's thread
// (serve_in_process below); other plain http to this machine goes over a small client of its own
// (base/http_loopback.cpp), everything else over libcurl (base/http_curl.cpp), which is loaded only when first
// needed: a program that only talks to its embedded backend never maps libcurl and its TLS chain. All paths answer
// alike, failures named by libcurl's codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

class LoopbackClient;  // base/http_loopback.cpp

// A connection kept for a run of requests from one thread (a loop that asks the same server again and again): it
// (and its TLS session) stays open between them instead of a new one for each. Each request is sent exactly as
// without it; only the connection may be one that is already open.
class HttpConnection {
 public:
  HttpConnection() = default;
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // For the two request paths only: what each keeps, made on its first request.
  void*& curl_handle() { return curl_handle_; }
  LoopbackClient*& loopback_client() { return loopback_client_; }

 private:
  void* curl_handle_ = nullptr;                // libcurl's easy handle
  LoopbackClient* loopback_client_ = nullptr;  // the client of plain http to this machine, with its open socket
};

// Sends the request and waits for the answer, the time limit or a transport failure. Any thread may call it;
// with `kept`, over that handle's open connection when it can (one thread at a time per HttpConnection).
HttpResult http_request(const HttpRequest& request, HttpConnection* kept = nullptr);

// A server running in this process (the embedded backend) answers the requests sent to its own origin
// ("http://127.0.0.1:PORT") on the caller's thread, with no socket between them: no thread of the server is woken
// and the caller does not sleep waiting for the answer. `answer` gets the request and its target (the path and the
// query, "/..." or "?..." or empty); it must be callable from any thread. The answer body limit holds as over the
// network; the time limits do not apply, as no connection is made. Other processes reach the server over its
// socket as before.
using InProcessServer = std::function<HttpResult(const HttpRequest& request, std::string_view target)>;
void serve_in_process(const std::string& origin, InProcessServer answer);
// Sends the origin's requests over the network again; returns once no request is being answered in process.
void stop_serving_in_process(const std::string& origin);

// libcurl's description of one of its error codes (without loading libcurl for those the loopback path gives).
std::string curl_error_text(int curl_code);

}  // namespace zuvra
