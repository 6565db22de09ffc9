#include "backend/server.h"

#include <cctype>
#include <csignal>

#include "base/http_server.h"
#include "base/log.h"

namespace zuvra::backend {

namespace {

constexpr size_t kKeptRequests = 1000;

constexpr const char* kPageSecurity =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "form-action 'self' http://127.0.0.1:* http://localhost:* http://[::1]:*; frame-ancestors 'none'; "
    "base-uri 'none'";

void send(ServerResponse& res, const Response& answer) {
  res.status = answer.status;
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  if (answer.content_type.starts_with("text/html")) {
    res.set_header("Content-Security-Policy", kPageSecurity);
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(answer.body, answer.content_type);
}

void refuse(ServerResponse& res, int status, const std::string& message) {
  send(res, json_response(status, {{"message", message}}));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The JSON message of an error answer that has no body of its own.
std::string refusal_text(int status) {
  const std::string what =
      status == 413 ? "request body over 1 MB" : "request refused (HTTP " + std::to_string(status) + ")";
  return dump_json(json{{"message", what}});
}

}  // namespace

Server::Server(const std::filesystem::path& data_dir, ServerOptions options)
    : service_(data_dir) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the process
  // Other users' connections are closed as they are accepted, before a byte of them is read.
  ServerLimits limits;
  limits.same_user_only = options.check_peer;
  limits.thread_name = "zuvra-backend";
  limits.body_bytes = kMaxBodyBytes;
  // The phone sync reads the live row every few seconds over one kept connection: it is not made anew every few
  // requests, which costs both ends a connection's setup and teardown.
  limits.requests_per_connection = kKeptRequests;
  ServerHandlers handlers;
  handlers.gate = [this](const ServerRequest& req, ServerResponse& res) {
    // Only this machine's own names for the server: a page on another site that renamed itself to 127.0.0.1
    // (DNS rebinding) carries its own name here.
    const std::string host = req.header("Host");
    const std::string port = std::to_string(port_);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port && host != "[::1]:" + port) {
      refuse(res, 421, "unknown host name");
      return true;
    }
    return false;
  };
  handlers.handle = [this](const ServerRequest& req, ServerResponse& res) {
    try {
      Request r;
      r.method = req.method;
      r.path = req.path;
      for (auto& [k, v] : query_pairs(req.query)) r.params.emplace(std::move(k), std::move(v));
      for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
      r.body = req.body;
      send(res, service_.handle(r));
    } catch (const std::exception&) {
      res = ServerResponse{};
      refuse(res, 500, "internal error");
    }
  };
  handlers.finish = [](ServerResponse& res) {
    if (res.status >= 400 && res.body.empty()) res.set_content(refusal_text(res.status), "application/json");
  };
  http_ = std::make_unique<BoundedServer>(limits, std::move(handlers));
  const int bound = http_->bind_loopback(options.port);
  if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port));
  port_ = static_cast<uint16_t>(bound);
  service_.set_origin(url());
  http_->start();
}

Server::~Server() { http_->stop(); }

std::optional<HttpResult> Server::answer(const HttpRequest& request, std::string_view target,
                                         InProcessDeadline deadline) {
  HttpResult result;
  if (request.body && request.body->size() > kMaxBodyBytes) {
    result.status = 413;
    result.body = refusal_text(413);
    return result;
  }
  Request r;
  r.method = request.method;
  const size_t q = target.find('?');
  r.path = url_decode(target.substr(0, q), false);
  if (r.path.empty()) r.path = "/";
  if (q != std::string_view::npos) {
    for (auto& [k, v] : query_pairs(target.substr(q + 1))) r.params.emplace(std::move(k), std::move(v));
  }
  r.headers.emplace("host", "127.0.0.1:" + std::to_string(port_));
  for (const std::string& line : request.headers) {  // as the client sends them: the first of a name, none empty
    const size_t colon = line.find(':');
    const size_t value = colon == std::string::npos ? colon : line.find_first_not_of(" \t", colon + 1);
    if (colon == 0 || value == std::string::npos) continue;
    r.headers.emplace(lower(line.substr(0, colon)), line.substr(value));
  }
  if (request.body || request.method == "POST") r.headers.emplace("content-type", "application/x-www-form-urlencoded");
  r.body = request.body.value_or("");
  const std::optional<Response> answered = service_.handle(r, deadline);
  if (!answered) return std::nullopt;
  const Response& answer = *answered;
  result.status = static_cast<uint16_t>(answer.status);
  result.body = answer.status >= 400 && answer.body.empty() ? refusal_text(answer.status) : answer.body;
  return result;
}

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace zuvra::backend
