// The client's own cost of one request to a server on this machine (the CPU time of the asking thread, the
// server's left out) over libcurl, on a kept connection (a hosted backend's row reads) and on a new one each time.
// The server is cpp-httplib's on 127.0.0.1, answering a small JSON row.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "base/http.h"

namespace {

using namespace zuvra;

struct Server {
  Server() {
    http.Get("/rest/v1/remote_sessions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"([{"active":true,"mode":"focus","budget_minutes":50,"source":"desktop"}])",
                      "application/json");
    });
    http.set_tcp_nodelay(true);
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::yield();
  }
  ~Server() {
    http.stop();
    thread.join();
  }
  httplib::Server http;
  int port = 0;
  std::thread thread;
};

Server& server() {
  static Server s;
  return s;
}

HttpRequest row_read() {
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(server().port) + "/rest/v1/remote_sessions?user_id=eq.1&limit=1";
  r.headers = {"apikey: k", "Authorization: Bearer a.b.c"};
  return r;
}

void run(benchmark::State& state, bool keep) {
  const HttpRequest request = row_read();
  auto kept = keep ? std::make_unique<HttpConnection>() : nullptr;
  for (auto _ : state) {
    const HttpResult r = http_request(request, kept.get());
    if (r.status != 200) state.SkipWithError("no answer");
  }
}

void BM_LibcurlKept(benchmark::State& state) { run(state, true); }
void BM_LibcurlNewConnection(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_LibcurlKept);
BENCHMARK(BM_LibcurlNewConnection);

}  // namespace
