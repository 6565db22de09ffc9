// The program's own backend: 1,000 sequential authenticated upserts of the live-session row, each followed by the
// read the phone sync makes, over HTTP from the program's client (one connection per request, as the program
// does). Reports requests per second and the 99th percentile of each kind of request.
// Then the server's own CPU time per request of the phone sync (the live row's read, the publish's upsert), sent
// over one kept connection by a bare socket client, back to back and with a pause before each (a colder server).
// Last, the whole process's CPU time per live-row read as the program's own client makes it, over a kept libcurl
// connection or answered in process (how the program reaches the backend it runs itself).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/backend.h"
#include "backend/server.h"
#include "base/http.h"
#include "backend_sign_in.h"

namespace {

using namespace zuvra;

double p99_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Signs in to the backend as the browser would.
bench::SignedIn sign_in(const backend::Server& server) {
  return bench::sign_in_at(server.url(), server.anon_key(), "bench@localhost");
}

void BM_LiveRowUpsertAndRead(benchmark::State& state) {
  char dir_template[] = "/tmp/zuvra-backend-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  {
    backend::Server server(dir);
    const bench::SignedIn me = sign_in(server);
    const std::string& id = me.user_id;
    const std::string read_path = bench::live_row_read_path(id);

    std::vector<double> upserts, reads;
    int64_t escalation = 0;
    for (auto _ : state) {
      const json row = json::array({{{"active", true}, {"ask_after_secs", 2700}, {"budget_minutes", 15},
                                     {"end_prompt_at", nullptr}, {"escalation", escalation++ % 3},
                                     {"mode", "balanced"}, {"source", "desktop"},
                                     {"started_at", "2026-12-17T09:00:00+00:00"}, {"user_id", id}}});
      auto t0 = std::chrono::steady_clock::now();
      const HttpResult up = http_request(backend_request(base_url(), "POST", "/rest/v1/remote_sessions",
                                                         me.token, row,
                                                         {"Prefer: resolution=merge-duplicates"}));
      auto t1 = std::chrono::steady_clock::now();
      const HttpResult read = http_request(backend_request(base_url(), "GET", read_path, me.token));
      auto t2 = std::chrono::steady_clock::now();
      if (up.status != 201 || read.status != 200) state.SkipWithError("a request failed");
      upserts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      reads.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    double total = 0;
    for (double v : upserts) total += v;
    for (double v : reads) total += v;
    state.counters["requests_per_s"] = static_cast<double>(upserts.size() + reads.size()) / (total / 1000.0);
    state.counters["upsert_p99_ms"] = p99_ms(upserts);
    state.counters["read_p99_ms"] = p99_ms(reads);
    std::sort(reads.begin(), reads.end());
    std::sort(upserts.begin(), upserts.end());
    state.counters["read_p50_ms"] = reads[reads.size() / 2];
    state.counters["upsert_p50_ms"] = upserts[upserts.size() / 2];
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LiveRowUpsertAndRead)->Iterations(1000)->Unit(benchmark::kMillisecond);

long long cpu_ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A kept connection that sends whole requests and reads each answer to its end (the status, or 0), and connects
// anew after an answer that closes it, as the program's client does.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : port_(port) { connect(); }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  int exchange(const std::string& request) {
    if (fd_ < 0) connect();
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return 0;
    }
    std::string in;
    char buf[8192];
    size_t head_end = std::string::npos, want = 0;
    while (head_end == std::string::npos || in.size() < want) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        const size_t length = at != std::string::npos && at < head_end ? std::stoul(in.substr(at + 16)) : 0;
        want = head_end + 4 + length;
      }
    }
    if (in.substr(0, head_end).find("Connection: close") != std::string::npos) ::close(std::exchange(fd_, -1));
    return std::stoi(in.substr(9, 3));
  }

 private:
  void connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::close(std::exchange(fd_, -1));
  }

  const uint16_t port_;
  int fd_ = -1;
};

// The server's CPU time (the whole process's less this client thread's) per request of one kind, over a kept
// connection; range(0) is the request (0: the phone sync's read of the live row, 1: a publish's upsert of it),
// range(1) the pause in milliseconds before each request.
void BM_ServerCpuPerRequest(benchmark::State& state) {
  char dir_template[] = "/tmp/zuvra-backend-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  {
    backend::Server server(dir);
    const bench::SignedIn user = sign_in(server);
    const std::string common = "Host: 127.0.0.1:" + std::to_string(server.port()) +
                               "\r\nAccept: */*\r\napikey: " + server.anon_key() +
                               "\r\nAuthorization: Bearer " + user.token + "\r\n";
    const std::string read = "GET " + bench::live_row_read_path(user.user_id) + " HTTP/1.1\r\n" + common + "\r\n";
    auto upsert = [&](int64_t escalation) {
      const std::string body = dump_json(json::array(
          {{{"active", true}, {"ask_after_secs", 2700}, {"budget_minutes", 15}, {"end_prompt_at", nullptr},
            {"escalation", escalation % 3}, {"mode", "balanced"}, {"source", "desktop"},
            {"started_at", "2026-12-17T09:00:00+00:00"}, {"user_id", user.user_id}}}));
      return "POST /rest/v1/remote_sessions HTTP/1.1\r\n" + common +
             "Content-Type: application/json\r\nPrefer: resolution=merge-duplicates\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const bool reads = state.range(0) == 0;
    const auto pause = std::chrono::milliseconds(state.range(1));
    RawClient client(server.port());
    if (client.exchange(upsert(0)) != 201) state.SkipWithError("the first upsert failed");
    long long server_ns = 0;
    int64_t n = 0;
    for (auto _ : state) {
      const std::string request = reads ? read : upsert(++n);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      const long long p0 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID), t0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      const int status = client.exchange(request);
      server_ns += (cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - p0) - (cpu_ns(CLOCK_THREAD_CPUTIME_ID) - t0);
      if (status != (reads ? 200 : 201)) state.SkipWithError("a request failed");
    }
    state.counters["server_us_per_request"] = static_cast<double>(server_ns) / 1000.0 / static_cast<double>(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServerCpuPerRequest)
    ->ArgNames({"upsert", "pause_ms"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 50})
    ->Args({1, 50})
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);
// A second apart, nearer the phone sync's pace: every cache the request touches has gone cold.
BENCHMARK(BM_ServerCpuPerRequest)
    ->ArgNames({"upsert", "pause_ms"})
    ->Args({0, 1000})
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

// The process's CPU time (client and server together) per read of the live row through http_request: range(0) 1
// answers it in process, 0 over a kept libcurl connection; range(1) is the pause in milliseconds before each.
void BM_ReadCpuByPath(benchmark::State& state) {
  char dir_template[] = "/tmp/zuvra-backend-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  {
    backend::Server server(dir);
    const bench::SignedIn user = sign_in(server);
    const bool in_process = state.range(0) == 1;
    const auto pause = std::chrono::milliseconds(state.range(1));
    if (in_process) {
      serve_in_process(server.url(), [&server](const HttpRequest& r, std::string_view target, InProcessDeadline d) {
        return server.answer(r, target, d);
      });
    }
    HttpConnection kept;
    const HttpRequest read = backend_request(base_url(), "GET", bench::live_row_read_path(user.user_id), user.token);
    long long process_ns = 0;
    for (auto _ : state) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      const long long p0 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
      const HttpResult r = http_request(read, &kept);
      process_ns += cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - p0;
      if (r.status != 200) state.SkipWithError("a read failed");
    }
    if (in_process) stop_serving_in_process(server.url());
    state.counters["process_us_per_read"] =
        static_cast<double>(process_ns) / 1000.0 / static_cast<double>(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadCpuByPath)->ArgNames({"in_process", "pause_ms"})->Args({0, 0})->Args({1, 0})->Iterations(400)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadCpuByPath)->ArgNames({"in_process", "pause_ms"})->Args({0, 1000})->Args({1, 1000})->Iterations(30)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
