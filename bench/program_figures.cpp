// Whole-program figures of build/zuvra: the time from launch to "Zuvra running.", and, with a window in front on a
// private Xvfb, the resident memory and the CPU time of an idle minute beside a bare loop that reads the same X11
// properties once a second (x11_bare_loop). Run under tests/unit/platform/with_keyring.sh, the idle minute is
// measured signed in (against the fake backend) with a session running, started by the arming window; without a
// secret service, signed out. With --before, a second build of the program (an older one, say) runs the same idle
// minute at the same time, so the two are measured side by side under the same load.
//
//   [with_keyring.sh] program_figures [--seconds N] [--starts N] [--before PATH] [--signed-out]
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
#include <map>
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

// CPU time of each live thread of a process (the scheduler's nanosecond count), by thread id, with its name.
struct ThreadTime {
  std::string name;
  double ns = 0;
};
std::map<std::string, ThreadTime> thread_times(pid_t pid) {
  std::map<std::string, ThreadTime> times;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadTime t;
    std::ifstream f(task.path() / "schedstat");
    if (!(f >> t.ns)) continue;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.name);
    times[task.path().filename().string()] = t;
  }
  return times;
}

double total_ms(const std::map<std::string, ThreadTime>& times) {
  double ns = 0;
  for (const auto& [tid, t] : times) ns += t.ns;
  return ns / 1e6;
}

// User and system time of the whole process, threads that have ended included, in milliseconds (clock ticks).
double process_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 13) return 0;
  // fields[0] is the state (field 3 of the file): utime and stime are fields 14 and 15.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Each thread name's share of the minute, largest first: "name 12.3" ...
std::string per_thread(const std::map<std::string, ThreadTime>& before, const std::map<std::string, ThreadTime>& after,
                       double per_minute) {
  std::map<std::string, double> by_name;
  for (const auto& [tid, t] : after) {
    const auto b = before.find(tid);
    by_name[t.name] += (t.ns - (b == before.end() ? 0 : b->second.ns)) / 1e6 * per_minute;
  }
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [name, ms] : by_name) order.emplace_back(ms, name);
  std::sort(order.rbegin(), order.rend());
  std::string out;
  for (const auto& [ms, name] : order) {
    char part[96];
    std::snprintf(part, sizeof(part), "%s%s %.1f", out.empty() ? "" : ", ", name.c_str(), ms);
    out += part;
  }
  return out;
}

double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

// A line of /proc/<pid>/status ("VmRSS", "VmHWM") in kB.
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Signs the program in: the stored session in the secret service (shared by every program started here). False
// when there is no secret service.
bool store_session(const zuvra::testing::FakeBackend& backend) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  const auto store = zuvra::open_secret_service();
  if (!store) return false;
  auto& b = const_cast<zuvra::testing::FakeBackend&>(backend);
  const auto tokens = b.issue_tokens(b.default_user());
  zuvra::save_session(*store, zuvra::AccountState{true, b.default_user().email, tokens.access_token,
                                                  tokens.refresh_token});
  return true;
}

// Makes a minute of work start a session for a program signed in through the secret service: the settings in its
// database, the backend and the session bus in its environment.
bool prepare_session(const zuvra::testing::FakeBackend& backend, const fs::path& home, std::vector<std::string>& env) {
  auto db = zuvra::Storage::open(home / ".local/share/app.zuvra.desktop/zuvra.db");
  if (!db) return false;
  (void)db.value().set_setting("onboarding_complete", "true");
  (void)db.value().set_setting("arm_minutes", "1");
  (void)db.value().set_setting("productivity_apps", R"(["code"])");
  std::erase_if(env, [](const std::string& e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
  env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"));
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

const char kUsage[] =
    "usage: [tests/unit/platform/with_keyring.sh] program_figures [--seconds N] [--starts N] [--before PATH] "
    "[--signed-out]\n"
    "  --seconds N    length of the idle measurement (default 60)\n"
    "  --starts N     start-up runs (default 10; 0 skips them)\n"
    "  --before PATH  another build of zuvra, measured side by side in the same idle minute (and start-ups)\n"
    "  --signed-out   measure the idle minute signed out even when a secret service is there\n"
    "Under with_keyring.sh the idle minute runs signed in against a fake backend, with a session running and a\n"
    "work window in front (the tray pulse stays stopped); without a secret service, signed out.\n";

struct Measured {
  std::string label;
  std::string program;
  fs::path home;
  Child child;
  std::map<std::string, ThreadTime> t0;
  double stat0 = 0;
};

int main(int argc, char** argv) {
  int seconds = 60;
  int starts = 10;
  std::string before;
  bool signed_out = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--signed-out") {
      signed_out = true;
    } else if (a == "--seconds" && has_value) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--starts" && has_value) {
      starts = std::atoi(argv[++i]);
    } else if (a == "--before" && has_value) {
      before = argv[++i];
    } else {
      std::fprintf(stderr, "program_figures: unknown or incomplete option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (seconds <= 0) seconds = 60;
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const std::string zuvra = (bin.parent_path() / "zuvra").string();
  const std::string bare = (bin / "x11_bare_loop").string();
  std::vector<std::pair<std::string, std::string>> programs = {{"zuvra", zuvra}};
  if (!before.empty()) programs.insert(programs.begin(), {"before", before});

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

  // Start-up: a first start (the database is created) and later starts, to "Zuvra running.", each program in turn.
  if (starts > 0) {
    std::printf("load average %.2f\n", load_average());
    for (const auto& [label, program] : programs) {
      std::vector<double> first, later;
      for (int i = 0; i < starts; ++i) {
        const fs::path home = root / (label + "-start-" + std::to_string(i));
        for (int round = 0; round < 2; ++round) {
          const auto t0 = Clock::now();
          Child c = launch(program, env_for(home, server.display()));
          if (!c.wait_for("Zuvra running.")) return 1;
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          (round == 0 ? first : later).push_back(ms);
          c.stop();
        }
      }
      std::printf("%s start-up to \"Zuvra running.\": first start median %.1f ms (min %.1f), later starts median "
                  "%.1f ms (min %.1f)\n",
                  label.c_str(), median(first), *std::min_element(first.begin(), first.end()), median(later),
                  *std::min_element(later.begin(), later.end()));
    }
  }

  // An idle minute with a window in front: with a session running when it can be signed in.
  zuvra::testing::FakeBackend backend;
  const bool in_session = !signed_out && store_session(backend);
  std::vector<Measured> measured;
  for (const auto& [label, program] : programs) {
    Measured m{label, program, root / ("idle-" + label), {}, {}, 0};
    std::vector<std::string> env = env_for(m.home, server.display());
    if (in_session && !prepare_session(backend, m.home, env)) return 1;
    m.child = launch(program, env);
    if (!m.child.wait_for("Zuvra running.")) return 1;
    measured.push_back(std::move(m));
  }
  for (auto& m : measured) {
    if (in_session && !log_shows(m.home, "Session started (finish-line)")) {
      std::fprintf(stderr, "%s: no session started\n", m.label.c_str());
      return 1;
    }
  }
  std::printf("%s\n", in_session ? "signed in, a session running, work in front (pulse stopped)"
                                  : "signed out, no session (pulse stopped)");
  Child loop = launch(bare, {"DISPLAY=" + server.display()});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double load0 = load_average();
  for (auto& m : measured) {
    m.t0 = thread_times(m.child.pid);
    m.stat0 = process_ms(m.child.pid);
  }
  const auto b0 = thread_times(loop.pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double per_minute = 60.0 / seconds;
  const auto b1 = thread_times(loop.pid);
  std::printf("idle for %d s (load average %.2f at the start, %.2f at the end): bare loop %.1f ms CPU a minute\n",
              seconds, load0, load_average(), (total_ms(b1) - total_ms(b0)) * per_minute);
  for (auto& m : measured) {
    const auto t1 = thread_times(m.child.pid);
    const double stat1 = process_ms(m.child.pid);
    std::printf("%s: %.1f ms CPU a minute (%.0f ms counting threads that ended, in clock ticks)\n", m.label.c_str(),
                (total_ms(t1) - total_ms(m.t0)) * per_minute, (stat1 - m.stat0) * per_minute);
    std::printf("  by thread: %s\n", per_thread(m.t0, t1, per_minute).c_str());
    std::printf("  resident memory: %ld kB now, %ld kB at most; threads: %zu\n", status_kb(m.child.pid, "VmRSS"),
                status_kb(m.child.pid, "VmHWM"), t1.size());
  }
  for (auto& m : measured) m.child.stop();
  loop.stop();
  fs::remove_all(root);
  return 0;
}
