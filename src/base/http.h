// An HTTP client in process: one connection per request and none kept, unless the caller holds an HttpConnection
// for a run of requests; no redirect followed. Shared by every request the program sends to a server (the backend,
// the AI classifier). A server in this very process (the embedded backend) answers without a socket
// (serve_in_process below); everything else goes over libcurl (base/http_curl.cpp), which is loaded only when first
// needed: a program that only talks to its embedded backend never maps libcurl and its TLS chain. Both paths answer
// alike, with the same time limits, failures named by libcurl's codes.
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

// A connection kept for a run of requests from one thread (a loop that asks the same server again and again): it
// (and its TLS session) stays open between them instead of a new one for each. Each request is sent exactly as
// without it; only the connection may be one that is already open.
class HttpConnection {
 public:
  HttpConnection() = default;
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // For the libcurl path only: its easy handle, made on its first request.
  void*& curl_handle() { return curl_handle_; }

 private:
  void* curl_handle_ = nullptr;
};

// Sends the request and waits for the answer, the time limit or a transport failure. Any thread may call it;
// with `kept`, over that handle's open connection when it can (one thread at a time per HttpConnection).
HttpResult http_request(const HttpRequest& request, HttpConnection* kept = nullptr);

// A server running in this process (the embedded backend) answers the requests sent to its own origin
// ("http://127.0.0.1:PORT") with no socket between them, on the calling thread: no thread is handed the request, so
// an answer costs no wake-up beyond the caller's own. `answer` gets the request, its target (the path and the query,
// "/..." or "?..." or empty) and the caller's deadline (now + the request's total time limit; none without a limit);
// it must be callable from any thread. The work is local (no network): what can keep an answer long is a wait for a
// lock, which the server bounds by the deadline, giving up with no answer (std::nullopt) and nothing done; the caller
// then fails as a timeout over the network would (CURLE_OPERATION_TIMEDOUT), as it does when the answer comes after
// the deadline. The answer body limit holds as over the network. Other processes reach the server over its socket as
// before.
using InProcessDeadline = std::optional<std::chrono::steady_clock::time_point>;
using InProcessServer = std::function<std::optional<HttpResult>(const HttpRequest& request, std::string_view target,
                                                                InProcessDeadline deadline)>;
void serve_in_process(const std::string& origin, InProcessServer answer);
// Sends the origin's requests over the network again; returns once no request is being answered in process.
void stop_serving_in_process(const std::string& origin);

// libcurl's description of one of its error codes (without loading libcurl for those the in-process path gives).
std::string curl_error_text(int curl_code);

}  // namespace zuvra
