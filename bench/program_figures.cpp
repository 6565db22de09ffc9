// Whole-program figures of build/zuvra: the time from launch to "Zuvra running.", and, with a window in front on a
// private Xvfb, the resident memory and the CPU time of an idle minute beside a bare loop that reads the same X11
// properties once a second (x11_bare_loop). Run under tests/unit/platform/with_keyring.sh, the idle minute is
// measured signed in (against the fake backend) with a session running, started by the arming window; without a
// secret service, signed out.
//
//   [with_keyring.sh] program_figures [--seconds N] [--starts N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_state.h"
#include "base/files.h"
#include "base/process.h"
#include "fake_backend.h"
#include "fakes/xvfb/xvfb.h"
#include "storage/storage.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  // Waits for a line of standard output holding `text`; false when the child ended or an hour passed.
  bool wait_for(const std::string& text) {
    while (true) {
      if (buffer.find(text) != std::string::npos) return true;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 3'600'000) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(out, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  void stop() {
    if (pid <= 0) return;
    if (zuvra::signal_process(pid, SIGTERM)) ::waitpid(pid, nullptr, 0);
    ::close(out);
    pid = -1;
  }
};

Child launch(const std::string& program, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  std::vector<std::string> e = env;
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  Child c;
  if (::posix_spawn(&c.pid, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

std::vector<std::string> env_for(const fs::path& home, const std::string& display) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
                                  "PATH=/usr/bin:/bin"};
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  env.push_back("ZUVRA_SHELL=headless");  // the headless program's figures, beside a display
  return env;
}

// CPU time of a process's threads, in milliseconds (the scheduler's nanosecond count of each live thread).
double cpu_ms(pid_t pid) {
  double ns = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(task.path() / "schedstat");
    double on_cpu = 0;
    if (f >> on_cpu) ns += on_cpu;
  }
  return ns / 1e6;
}

// A line of /proc/<pid>/status ("VmRSS", "VmHWM") in kB.
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Signs the program in and makes a minute of work start a session: the stored session in the secret service, the
// settings in the database. False when there is no secret service.
bool prepare_session(const zuvra::testing::FakeBackend& backend, const fs::path& home, std::vector<std::string>& env) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) return false;
  const auto store = zuvra::open_secret_service();
  if (!store) return false;
  auto& b = const_cast<zuvra::testing::FakeBackend&>(backend);
  const auto tokens = b.issue_tokens(b.default_user());
  zuvra::save_session(*store, zuvra::AccountState{true, b.default_user().email, tokens.access_token,
                                                  tokens.refresh_token});
  auto db = zuvra::Storage::open(home / ".local/share/app.zuvra.desktop/zuvra.db");
  if (!db) return false;
  (void)db.value().set_setting("onboarding_complete", "true");
  (void)db.value().set_setting("arm_minutes", "1");
  (void)db.value().set_setting("productivity_apps", R"(["code"])");
  std::erase_if(env, [](const std::string& e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
  env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  env.push_back("SUPABASE_URL=" + backend.url());
  env.push_back("SUPABASE_ANON_KEY=" + backend.key());
  return true;
}

// Waits up to two minutes for the line in the program's log.
bool log_shows(const fs::path& home, const std::string& line) {
  const auto until = Clock::now() + std::chrono::minutes(2);
  while (Clock::now() < until) {
    const auto text = zuvra::read_file(home / ".local/share/app.zuvra.desktop/zuvra.log");
    if (text && text->find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int starts = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--starts") starts = std::atoi(argv[i + 1]);
  }
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const std::string zuvra = (bin.parent_path() / "zuvra").string();
  const std::string bare = (bin / "x11_bare_loop").string();

  zuvra::testing::XvfbServer server;
  if (!zuvra::testing::XvfbServer::installed() || !server.start()) {
    std::fprintf(stderr, "Xvfb is not available\n");
    return 1;
  }
  zuvra::testing::XDesktop desktop(server.display());
  const xcb_window_t w = desktop.create_window();
  desktop.set_utf8(w, "_NET_WM_NAME", "detection_loop.cpp - zuvra - Visual Studio Code");
  desktop.set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(::getpid()));
  desktop.set_class(w, "code", "Code");
  desktop.set_active(w);
  desktop.sync();

  char tmpl[] = "/tmp/zuvra-figures-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);

  // Start-up: a first start (the database is created) and later starts, to "Zuvra running.".
  std::vector<double> first, later;
  for (int i = 0; i < starts; ++i) {
    const fs::path home = root / ("start-" + std::to_string(i));
    for (int round = 0; round < 2; ++round) {
      const auto t0 = Clock::now();
      Child c = launch(zuvra, env_for(home, server.display()));
      if (!c.wait_for("Zuvra running.")) return 1;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (round == 0 ? first : later).push_back(ms);
      c.stop();
    }
  }
  std::printf("start-up to \"Zuvra running.\": first start median %.1f ms (min %.1f), later starts median %.1f ms (min %.1f)\n",
              median(first), *std::min_element(first.begin(), first.end()), median(later),
              *std::min_element(later.begin(), later.end()));

  // An idle minute with a window in front: with a session running when it can be signed in.
  zuvra::testing::FakeBackend backend;
  std::vector<std::string> idle_env = env_for(root / "idle", server.display());
  const bool in_session = prepare_session(backend, root / "idle", idle_env);
  Child program = launch(zuvra, idle_env);
  if (!program.wait_for("Zuvra running.")) return 1;
  if (in_session && !log_shows(root / "idle", "Session started (finish-line)")) {
    std::fprintf(stderr, "no session started\n");
    return 1;
  }
  std::printf("%s\n", in_session ? "signed in, a session running" : "signed out, no session (no secret service)");
  Child loop = launch(bare, {"DISPLAY=" + server.display()});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double p0 = cpu_ms(program.pid), b0 = cpu_ms(loop.pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double p1 = cpu_ms(program.pid), b1 = cpu_ms(loop.pid);
  const double per_minute = 60.0 / seconds;
  std::printf("idle for %d s: zuvra %.1f ms CPU a minute, bare loop %.1f ms a minute\n", seconds,
              (p1 - p0) * per_minute, (b1 - b0) * per_minute);
  std::printf("zuvra resident memory: %ld kB now, %ld kB at most; threads: %zu\n", status_kb(program.pid, "VmRSS"),
              status_kb(program.pid, "VmHWM"),
              static_cast<size_t>(std::distance(fs::directory_iterator("/proc/" + std::to_string(program.pid) + "/task"),
                                                fs::directory_iterator{})));
  program.stop();
  loop.stop();
  fs::remove_all(root);
  return 0;
}
