// Figures of build/zuvra on a desktop, side by side in one run: a private Xvfb with openbox, a private session bus
// (run it under tests/support/in_session_bus.sh) with a fake tray watcher that clicks the item.
//
//   - the time from a click on the tray item to the painted popup, cold (no web view yet) and warm (view kept);
//   - resident and proportional memory of the program and of its WebKit processes with the popup open, closed past
//     the view's keep time, and during an enforced break;
//   - the CPU time of an idle minute with the popup closed, beside the headless program over the same minute.
//
//   in_session_bus.sh desktop_figures [--idle-seconds N]
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fakes/desktop/desktop.h"
#include "fakes/xvfb/xvfb.h"
#include "storage/storage.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zuvra::testing::FakeWatcher;
using zuvra::testing::WindowInspector;

// A launched program and the read end of its standard output. The buffer keeps what was read but
// not yet taken as a line, so a later call continues where the last one stopped.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  // Returns what follows the prefix on the first line that starts with it. Lines before it are
  // dropped for good, so several prefixes must be asked for in the order they are printed. Gives
  // nothing when the time runs out or the output ends.
  std::optional<std::string> line_after(const std::string& prefix, std::chrono::seconds patience = 60s) {
    const auto until = Clock::now() + patience;
    while (Clock::now() < until) {
      // Complete lines already buffered are used up before more is read; a partial last line stays
      // until its newline arrives.
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      pollfd p{out, POLLIN, 0};
      // The short wait returns to the loop's time check even when the program prints nothing.
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return std::nullopt;
  }
  void stop() {
    // After the first stop the id is -1, and this check makes a second call do nothing. Without
    // it, kill with -1 would signal every process the user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out);
    pid = -1;
  }
};

Child launch(const std::string& program, std::vector<std::string> env) {
  int fds[2];
  // Close-on-exec keeps both original pipe ends out of this child and of those launched later. The
  // copy that dup2 places on standard output doesn't carry the flag, so the child keeps that one.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> envp;
  // The pointers lead into the strings of env, which is taken by value and lives until the spawn
  // has returned.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  Child c;
  if (::posix_spawn(&c.pid, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now, so reading reports the end of output once
  // the child's side is gone.
  c.out = fds[0];
  return c;
}

fs::path onboarded_home(const fs::path& root, const std::string& name) {
  const fs::path home = root / name;
  fs::create_directories(home / "run");
  // The folder becomes XDG_RUNTIME_DIR, which the XDG rules want open to its owner alone.
  fs::permissions(home / "run", fs::perms::owner_all);
  // This is the default data folder under HOME, as env_for sets no XDG_DATA_HOME. The setting is
  // stored before the program is launched, so it is there at the first start.
  auto db = zuvra::Storage::open(home / ".local" / "share" / "app.zuvra.desktop" / "zuvra.db");
  if (!db.ok() || !db.value().set_setting("onboarding_complete", "true").ok()) std::exit(1);
  return home;
}

// This is the child's whole environment: only the session bus address is carried over from the
// caller, so the user's other settings don't reach the figures.
std::vector<std::string> env_for(const fs::path& home, const std::string& display, bool headless) {
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "PATH=/usr/bin:/bin", "DISPLAY=" + display, "ZUVRA_PRINT_POPUP=1"};
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  if (headless) env.push_back("ZUVRA_SHELL=headless");
  return env;
}

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
};

// Reads the kernel's totals over all mappings of a process. Values stay 0 when the file can't be
// read, as after the process has ended.
Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {  // "Rss:   1234 kB"; the first line names the range
    long value = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld", &value) == 1) m.rss_kib = value;
    // The colon straight after the name keeps out longer ones such as "Pss_Anon:".
    if (std::sscanf(line.c_str(), "Pss: %ld", &value) == 1) m.pss_kib = value;
  }
  return m;
}

struct Proc {
  pid_t pid;
  std::string name;
};

// Lists direct children only. Zombies are left out, as they have ended and hold no memory.
std::vector<Proc> children_of(pid_t parent) {
  std::vector<Proc> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that aren't processes yield no line here and are skipped.
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') {
      out.push_back({static_cast<pid_t>(std::stol(line.substr(0, open))), line.substr(open + 1, close - open - 1)});
    }
  }
  return out;
}

// Covers all threads of the one process, but not its running children. The result moves in clock
// ticks: at 100 a second, the smallest step is 10 ms.
double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void print_memory(const char* when, pid_t program) {
  const Memory own = memory_of(program);
  std::printf("%-34s program     RSS %7.1f MiB  PSS %7.1f MiB\n", when, own.rss_kib / 1024.0, own.pss_kib / 1024.0);
  // The total starts from the program's own figures and adds each WebKit child. Pages shared
  // between them count in full for each in the RSS sum, while PSS splits them among their users,
  // so the PSS total is the one that doesn't count them twice.
  Memory all = own;
  int webkit = 0;
  for (const Proc& c : children_of(program)) {
    // The kernel cuts command names to 15 characters, "WebKitWebProcess" to "WebKitWebProces", so
    // the prefix is compared and not the full name.
    if (c.name.rfind("WebKit", 0) != 0) continue;
    ++webkit;
    const Memory m = memory_of(c.pid);
    all.rss_kib += m.rss_kib;
    all.pss_kib += m.pss_kib;
    std::printf("%-34s %-11.11s RSS %7.1f MiB  PSS %7.1f MiB\n", "", c.name.c_str(), m.rss_kib / 1024.0,
                m.pss_kib / 1024.0);
  }
  std::printf("%-34s total (%d WebKit processes) RSS %7.1f MiB  PSS %7.1f MiB\n", "", webkit, all.rss_kib / 1024.0,
              all.pss_kib / 1024.0);
}

std::optional<WindowInspector::Info> popup_of(WindowInspector& x, pid_t pid) {
  for (const auto& w : x.windows_of(pid)) {
    if (w.title == "Zuvra") return w;
  }
  return std::nullopt;
}

// Milliseconds from now until the popup is on screen with its page painted.
double until_painted(WindowInspector& x, pid_t pid, Clock::time_point since) {
  while (Clock::now() - since < 20s) {
    // A window filled with a single background colour isn't painted yet; three colours count as a
    // page. The window is looked up anew each time, since it may not exist at first.
    if (const auto p = popup_of(x, pid); p && x.colours(p->id) >= 3) {
      return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    }
    std::this_thread::sleep_for(2ms);
  }
  // A popup that isn't painted within 20 s shows as -1 ms in the printed figures.
  return -1;
}

bool wait_hidden(WindowInspector& x, pid_t pid) {
  return zuvra::testing::eventually([&] { return !popup_of(x, pid); }, 10s);
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60;
  // The bound leaves room for the value after the flag, so a flag given last is ignored and the 60
  // s stand.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::atoi(argv[i + 1]);
  }
  const char* build = std::getenv("ZUVRA_BINARY_DIR");
  const std::string program = std::string(build != nullptr ? build : "build") + "/zuvra";
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || !zuvra::testing::have_program("openbox")) {
    std::fprintf(stderr, "run under tests/support/in_session_bus.sh with openbox installed\n");
    return 1;
  }
  zuvra::testing::XvfbServer server;
  if (!server.start()) return 1;
  zuvra::testing::DisplayChild wm({"openbox"}, server.display());
  // The watcher is started before the program, so it is already on the bus when the program
  // registers its tray item.
  FakeWatcher watcher;
  if (!watcher.start()) return 1;
  const fs::path root = fs::temp_directory_path() / ("zuvra-desktop-figures-" + std::to_string(::getpid()));
  fs::create_directories(root);

  Child zuvra = launch(program, env_for(onboarded_home(root, "desktop"), server.display(), false));
  const auto url = zuvra.line_after("popup: ");
  const auto item = watcher.wait_item(30s);
  if (!url || !item) {
    std::fprintf(stderr, "the program did not start on the desktop\n");
    return 1;
  }
  WindowInspector x(server.display());
  // The clock starts once the popup's address has been read and the tray item is known, so the
  // time the program took to get that far isn't in this figure.
  const auto started = Clock::now();
  std::printf("popup painted after start (0.7 s delay, cold): %.0f ms\n", until_painted(x, zuvra.pid, started));

  // Warm: the view is kept while the popup is hidden.
  watcher.call(*item, "Activate", 1000, 20);
  // The popup opened by itself at the start, so the first click hides it and the next one shows it
  // again. Waiting for it to vanish matters: until_painted would otherwise accept the old window
  // at once.
  wait_hidden(x, zuvra.pid);
  std::this_thread::sleep_for(1s);
  // Taken before the click is sent, so the call over the bus is part of the time.
  auto t0 = Clock::now();
  watcher.call(*item, "Activate", 1000, 20);
  std::printf("tray click -> painted popup, warm: %.0f ms\n", until_painted(x, zuvra.pid, t0));
  std::this_thread::sleep_for(2s);
  print_memory("popup open", zuvra.pid);
  watcher.call(*item, "Activate", 1000, 20);
  wait_hidden(x, zuvra.pid);

  // Past the keep time: the view and its processes are gone.
  std::printf("waiting out the view's keep time (3 min)...\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(200s);  // the keep time, the engine winding down, the pages handed back
  print_memory("popup closed, past the keep time", zuvra.pid);

  // An idle minute with the popup closed, beside the headless program.
  Child headless = launch(program, env_for(onboarded_home(root, "headless"), server.display(), true));
  // The address line shows that the headless program is up; the pause after it keeps the work of
  // starting out of the idle figure.
  headless.line_after("popup: ");
  std::this_thread::sleep_for(5s);
  // Both programs are measured over the same stretch of time, so other load on the machine bears
  // on both alike. Only the difference between the two readings counts.
  const double d0 = cpu_ms(zuvra.pid), h0 = cpu_ms(headless.pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double d1 = cpu_ms(zuvra.pid), h1 = cpu_ms(headless.pid);
  std::printf("idle CPU over %d s, popup closed: desktop %.0f ms, headless %.0f ms (ratio %.2f)\n", idle_seconds,
              d1 - d0, h1 - h0, (h1 - h0) > 0 ? (d1 - d0) / (h1 - h0) : 0.0);
  print_memory("headless program", headless.pid);
  // Stopped before the next timing, so that it doesn't compete with the cold start for the CPU.
  headless.stop();

  // Cold: the view is made anew.
  t0 = Clock::now();
  // Nothing has opened the popup since the keep time ran out, which is what makes this click a
  // cold one.
  watcher.call(*item, "Activate", 1000, 20);
  std::printf("tray click -> painted popup, cold: %.0f ms\n", until_painted(x, zuvra.pid, t0));
  watcher.call(*item, "Activate", 1000, 20);
  wait_hidden(x, zuvra.pid);

  // An enforced break: a session started from the tray (Control-click), then the break through the bridge.
  watcher.call(*item, "SecondaryActivate", 1000, 20);
  std::this_thread::sleep_for(1500ms);
  const std::string prefix = "http://127.0.0.1:";
  const std::string rest = url->substr(prefix.size());
  const int port = std::stoi(rest.substr(0, rest.find('/')));
  const std::string token = rest.substr(rest.find("token=") + 6);
  httplib::Client client("127.0.0.1", port);
  const auto answer = client.Post("/ipc/invoke", httplib::Headers{{"X-Zuvra-Token", token}},
                                  R"({"cmd":"take_break","args":{}})", "application/json");
  if (!answer || answer->status != 200) {
    std::fprintf(stderr, "take_break failed\n");
  } else if (zuvra::testing::eventually(
                 [&] {
                   const auto shown = x.windows_of(zuvra.pid);
                   // The check for an empty list must come first, as front() on one is undefined.
                   // Two colours are enough here, one fewer than for the popup.
                   return !shown.empty() && x.colours(shown.front().id) >= 2;
                 },
                 20s)) {
    std::this_thread::sleep_for(2s);
    print_memory("during a break (one overlay)", zuvra.pid);
  } else {
    std::fprintf(stderr, "no break overlay showed\n");
  }
  // The program is stopped and waited for before its home folder is removed, so it can't write
  // there during or after the removal.
  zuvra.stop();
  fs::remove_all(root);
  return 0;
}
