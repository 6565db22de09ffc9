#include "base/http.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/http_curl.h"

namespace zuvra {

namespace {

// A server answering in process, and the requests it is answering now.
struct InProcessEntry {
  InProcessServer answer;
  std::mutex mutex;
  std::condition_variable idle;
  int calls = 0;
};

struct InProcess {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<InProcessEntry>, std::less<>> servers;
};

InProcess& in_process() {
  static auto* p = new InProcess;  // never destroyed: requests may come from threads that outlive static destruction
  return *p;
}

// The registered server whose origin `url` is on, counted as answering, with the request's target; only for a plain
// url (no fragment, no spaces or bytes outside ASCII) of exactly that origin.
std::shared_ptr<InProcessEntry> take_server_for(std::string_view url, std::string_view& target) {
  InProcess& p = in_process();
  std::lock_guard<std::mutex> l(p.mutex);
  if (p.servers.empty()) return nullptr;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '#') return nullptr;
  }
  const size_t authority = url.find("//");
  const size_t end = url.find_first_of("/?", authority == std::string_view::npos ? 0 : authority + 2);
  const auto found = p.servers.find(url.substr(0, end));
  if (found == p.servers.end()) return nullptr;
  target = url.substr(found->first.size());
  std::lock_guard<std::mutex> counted(found->second->mutex);
  ++found->second->calls;
  return found->second;
}

// Counts the request as answered once it returns, however it returns.
struct Answering {
  std::shared_ptr<InProcessEntry> server;
  ~Answering() {
    {
      std::lock_guard<std::mutex> l(server->mutex);
      --server->calls;
    }
    server->idle.notify_all();
  }
};

HttpResult answer_in_process(std::shared_ptr<InProcessEntry> server, const HttpRequest& request,
                             std::string_view target) {
  const Answering answering{std::move(server)};
  InProcessDeadline deadline;
  if (request.total_timeout.count() > 0) deadline = std::chrono::steady_clock::now() + request.total_timeout;
  std::optional<HttpResult> r;
  try {
    r = answering.server->answer(request, target, deadline);
  } catch (const std::exception&) {
    return HttpResult{CURLE_GOT_NOTHING, 0, {}};
  }
  // The answer is worked out here, with no network: only the server's waits for its locks can run long, and it
  // bounds them by the deadline. One that still comes late counts as a timeout, as it would over the network.
  if (!r || (deadline && std::chrono::steady_clock::now() > *deadline)) {
    return HttpResult{CURLE_OPERATION_TIMEDOUT, 0, {}};
  }
  if (r->answered() && r->body.size() > kHttpBodyLimit) return HttpResult{CURLE_WRITE_ERROR, 0, {}};
  return std::move(*r);
}

}  // namespace

HttpConnection::~HttpConnection() { close_curl_handle(curl_handle_); }

void serve_in_process(const std::string& origin, InProcessServer answer) {
  auto entry = std::make_shared<InProcessEntry>();
  entry->answer = std::move(answer);
  InProcess& p = in_process();
  std::lock_guard<std::mutex> l(p.mutex);
  p.servers[origin] = std::move(entry);
}

void stop_serving_in_process(const std::string& origin) {
  std::shared_ptr<InProcessEntry> entry;
  {
    InProcess& p = in_process();
    std::lock_guard<std::mutex> l(p.mutex);
    const auto found = p.servers.find(origin);
    if (found == p.servers.end()) return;
    entry = std::move(found->second);
    p.servers.erase(found);
  }
  std::unique_lock<std::mutex> l(entry->mutex);
  entry->idle.wait(l, [&] { return entry->calls == 0; });
}

HttpResult http_request(const HttpRequest& request, HttpConnection* kept) {
  std::string_view target;
  if (auto server = take_server_for(request.url, target)) return answer_in_process(std::move(server), request, target);
  return curl_request(request, kept);
}

std::string curl_error_text(int curl_code) {
  // libcurl's own texts (curl_easy_strerror) of the codes the in-process path gives (and a few more), so that naming
  // them does not load libcurl.
  switch (curl_code) {
    case CURLE_OK: return "No error";
    case CURLE_COULDNT_CONNECT: return "Couldn't connect to server";
    case CURLE_WEIRD_SERVER_REPLY: return "Weird server reply";
    case CURLE_PARTIAL_FILE: return "Transferred a partial file";
    case CURLE_WRITE_ERROR: return "Failed writing received data to disk/application";
    case CURLE_OPERATION_TIMEDOUT: return "Timeout was reached";
    case CURLE_GOT_NOTHING: return "Server returned nothing (no headers, no data)";
    case CURLE_SEND_ERROR: return "Failed sending data to the peer";
    case CURLE_RECV_ERROR: return "Failure when receiving data from the peer";
    default: return curl_library_error_text(curl_code);
  }
}

}  // namespace zuvra
