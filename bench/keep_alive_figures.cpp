// The embedded backend's cost while a signed-in program sits idle: the phone sync reads the live row every 4 s over
// one kept connection, and between reads the server waits. Measured in a child process that serves, from this
// process that asks: the wake-ups (context switches) and CPU time of all the server's threads over the window,
// per minute. Two servers in turn in the same run: the service behind cpp-httplib's own connection loop (as the
// embedded backend served before) and the embedded backend as it is (backend::Server).
//
//   keep_alive_figures [--seconds N]   (N: each window, 60 by default)
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "account/backend.h"
#include "backend/server.h"
#include "backend/service.h"
#include "base/http.h"
#include "base/http_server.h"
#include "base/process.h"
#include "backend_sign_in.h"

namespace {

using namespace zuvra;
namespace fs = std::filesystem;

struct Costs {
  long long switches = 0;  // voluntary and involuntary context switches: each a wake-up or a preemption
  long long cpu_ns = 0;
};

Costs costs_of(pid_t pid) {
  Costs c;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        c.switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
    std::ifstream sched(task.path() / "schedstat");
    long long ns = 0;
    if (sched >> ns) c.cpu_ns += ns;
  }
  return c;
}

// The service behind the library's own connection loop, as the embedded backend was served before.
[[noreturn]] void serve_plain(const fs::path& dir, int report) {
  backend::Service service(dir);
  httplib::Server http;
  http.set_payload_max_length(backend::kMaxBodyBytes);
  auto handler = [&service](const httplib::Request& req, httplib::Response& res) {
    backend::Request r;
    r.method = req.method;
    r.path = req.path;
    const size_t q = req.target.find('?');
    if (q != std::string::npos) {
      for (auto& [k, v] : zuvra::query_pairs(req.target.substr(q + 1))) r.params.emplace(std::move(k), std::move(v));
    }
    for (const auto& [k, v] : req.headers) {
      std::string key = k;
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers.emplace(key, v);
    }
    r.body = req.body;
    const backend::Response answer = service.handle(r);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    res.set_content(answer.body, answer.content_type);
  };
  http.Get(".*", handler).Post(".*", handler);
  const int port = http.bind_to_any_port("127.0.0.1");
  service.set_origin("http://127.0.0.1:" + std::to_string(port));
  std::string text = std::to_string(port) + " " + service.anon_key() + "\n";
  (void)!::write(report, text.data(), text.size());
  http.listen_after_bind();
  ::_exit(0);
}

[[noreturn]] void serve_bounded(const fs::path& dir, int report) {
  backend::Server server(dir);
  std::string text = std::to_string(server.port()) + " " + server.anon_key() + "\n";
  (void)!::write(report, text.data(), text.size());
  while (true) ::pause();
}

// Serves in a child, signs in as the program does, then reads the live row every 4 s over one kept connection for
// `seconds`; the server's costs over that window.
Costs measure(bool bounded, int seconds) {
  char dir_template[] = "/tmp/zuvra-keep-alive-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (bounded) serve_bounded(dir, fds[1]);
    serve_plain(dir, fds[1]);
  }
  ::close(fds[1]);
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  const std::string port = line.substr(0, line.find(' '));
  const std::string url = "http://127.0.0.1:" + port;
  const bench::SignedIn user = bench::sign_in_at(url, line.substr(line.find(' ') + 1), "idle@localhost");
  const std::string read_path = bench::live_row_read_path(user.user_id);

  HttpConnection kept;
  auto read_row = [&] {
    const HttpResult r = http_request(backend_request(base_url(), "GET", read_path, user.token), &kept);
    if (r.status != 200) std::fprintf(stderr, "a read failed: %d %d\n", r.curl_code, r.status);
  };
  read_row();
  const Costs before = costs_of(child);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    read_row();
  }
  const Costs after = costs_of(child);
  signal_process(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  return Costs{after.switches - before.switches, after.cpu_ns - before.cpu_ns};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(8, std::atoi(argv[i + 1]));
  }
  const double per_minute = 60.0 / seconds;
  std::printf("server threads of the embedded backend, a kept-alive client reading every 4 s, %d s windows\n",
              seconds);
  for (const bool bounded : {false, true}) {
    const Costs c = measure(bounded, seconds);
    std::printf("%-34s %9.0f wake-ups/min %9.1f ms CPU/min\n",
                bounded ? "backend::Server (bounded loop)" : "cpp-httplib's own loop (before)",
                static_cast<double>(c.switches) * per_minute, static_cast<double>(c.cpu_ns) / 1e6 * per_minute);
  }
  double load[3] = {};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
