// Whole-program figures of build/zuvra: the time from launch to "Zuvra running." on an empty database and on a long
// history, and, with a window in front on a private Xvfb, the CPU time, the wake-ups and the memory of each way the
// program runs at rest, all in one idle window beside a bare loop that reads the same X11 properties once a second
// (x11_bare_loop): its own embedded backend (the default) and a hosted stand-in, signed out and signed in with a
// session running, headless and on the desktop (popup closed past its keep time). On the desktop (openbox and the
// real xfce4-panel with its tray), signed in to the embedded backend, also what a desktop user has all day: the pill
// on screen with a session running and without one, the popup hidden (measured from 30 s after it was hidden, before
// its view is let go) and the panel unfolded under the pointer. A program's figures count its whole process tree
// (the web engine's web and network processes are its children); wake-ups are the voluntary context switches of
// every thread in it. Signing in needs a secret service: run under tests/unit/platform/with_keyring.sh, which also
// gives the private session bus the panel's tray hosts the program's item on; without it only the signed-out
// figures are taken. With --before, a second build of the program (an older one, say) runs beside, headless, for
// each backend and account. With --rest-only, only the desktop subjects at rest signed in to the embedded backend.
//
// With --load N, N busy loops of its own run beside everything measured (a loaded machine). With --rounds N, the
// idle window is taken N times in a row and each ratio printed as the median of the rounds, with their range: one
// window's figure on this kind of machine moves by a fifth from one window to the next.
//
//   [with_keyring.sh] program_figures [--seconds N] [--rounds N] [--starts N] [--rows N] [--before PATH]
//                                     [--no-desktop] [--rest-only] [--load N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <tuple>
#include <vector>

#include <httplib.h>

#include <regex>
#include <sstream>
#include <cctype>

#include "account/account_state.h"
#include "account/loopback.h"
#include "account/sign_in.h"
#include "backend/server.h"
#include "base/files.h"
#include "base/process.h"
#include "fake_backend.h"
#include "fakes/desktop/desktop.h"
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

// The headless program's environment beside a display; `bus` the session bus to use (none: a dead address).
// On the desktop a hidden popup's view is kept `keep` (3 s: the figures of the popup closed are taken past it).
std::vector<std::string> env_for(const fs::path& home, const std::string& display, const std::string& bus = {},
                                 bool desktop = false, std::chrono::milliseconds keep = std::chrono::seconds(3)) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "DBUS_SESSION_BUS_ADDRESS=" +
                                      (bus.empty() ? "unix:path=" + (home / "no-bus").string() : bus),
                                  "PATH=/usr/bin:/bin"};
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  if (desktop) {
    env.push_back("ZUVRA_VIEW_KEEP_MS=" + std::to_string(keep.count()));
  } else {
    env.push_back("ZUVRA_SHELL=headless");
  }
  return env;
}

// A process and its descendants (the desktop shell's web and network processes), the process first.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const pid_t c : children[tree[i]]) tree.push_back(c);
  }
  return tree;
}

std::string first_line(const fs::path& file) {
  std::ifstream f(file);
  std::string line;
  std::getline(f, line);
  return line;
}

// CPU time (the scheduler's nanosecond count) and wake-ups (voluntary context switches: each time it slept and was
// woken) of each live thread of a process and its descendants, by process and thread id, with its name (a
// descendant's prefixed with its process's).
struct ThreadTime {
  std::string name;
  double ns = 0;
  double wakes = 0;
};
std::map<std::string, ThreadTime> thread_times(pid_t pid) {
  std::map<std::string, ThreadTime> times;
  for (const pid_t p : process_tree(pid)) {
    const fs::path proc = "/proc/" + std::to_string(p);
    const std::string prefix = p == pid ? "" : first_line(proc / "comm") + "/";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      ThreadTime t;
      std::ifstream f(task.path() / "schedstat");
      if (!(f >> t.ns)) continue;
      t.name = prefix + first_line(task.path() / "comm");
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.wakes = std::stod(line.substr(24));
      }
      times[std::to_string(p) + "/" + task.path().filename().string()] = t;
    }
  }
  return times;
}

// CPU milliseconds and wake-ups between two readings, summed over the threads alive at the second (one that began
// in between from nothing). A thread that ended in between is left out: its count is gone with it, and taking its
// earlier count off the sum would make the window look cheaper than it was.
std::pair<double, double> spent(const std::map<std::string, ThreadTime>& before,
                                const std::map<std::string, ThreadTime>& after) {
  double ns = 0, wakes = 0;
  for (const auto& [tid, t] : after) {
    const auto b = before.find(tid);
    ns += t.ns - (b == before.end() ? 0 : b->second.ns);
    wakes += t.wakes - (b == before.end() ? 0 : b->second.wakes);
  }
  return {ns / 1e6, wakes};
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

// Each thread name's share of the minute, largest first: "name 12.3 ms/45 wake-ups" ...
std::string per_thread(const std::map<std::string, ThreadTime>& before, const std::map<std::string, ThreadTime>& after,
                       double per_minute) {
  std::map<std::string, std::pair<double, double>> by_name;
  for (const auto& [tid, t] : after) {
    const auto b = before.find(tid);
    auto& [ms, wakes] = by_name[t.name];
    ms += (t.ns - (b == before.end() ? 0 : b->second.ns)) / 1e6 * per_minute;
    wakes += (t.wakes - (b == before.end() ? 0 : b->second.wakes)) * per_minute;
  }
  std::vector<std::tuple<double, double, std::string>> order;
  for (const auto& [name, v] : by_name) {
    if (v.first >= 0.05 || v.second >= 1) order.emplace_back(v.first, v.second, name);
  }
  std::sort(order.rbegin(), order.rend());
  std::string out;
  for (const auto& [ms, wakes, name] : order) {
    char part[160];
    std::snprintf(part, sizeof(part), "%s%s %.1f/%.0f", out.empty() ? "" : ", ", name.c_str(), ms, wakes);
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

// The sign-in of `email` as the program makes it, against the embedded backend's files in `data_dir` (served here
// for the while): the tokens the program's own backend accepts once it runs on the same files.
std::optional<zuvra::AccountState> sign_in_embedded(const fs::path& data_dir, const std::string& email) {
  zuvra::backend::Server server(data_dir);
  ::setenv("SUPABASE_URL", server.url().c_str(), 1);
  ::setenv("SUPABASE_ANON_KEY", server.anon_key().c_str(), 1);
  const zuvra::Pkce pkce = zuvra::gen_pkce();
  zuvra::LoopbackListener listener(0);
  std::optional<std::string> code;
  std::thread waiter([&] { code = listener.wait_for_code({std::chrono::seconds(20), std::chrono::seconds(5)}); });
  // The browser: the sign-in page, its confirmation, the redirect to the loopback listener.
  const std::string url = zuvra::authorize_url("google", pkce.challenge, listener.port());
  const size_t slash = url.find('/', url.find("//") + 2);
  httplib::Client page(url.substr(0, slash));
  std::smatch m;
  const auto form = page.Get(url.substr(slash));
  if (form && std::regex_search(form->body, m, std::regex("name='flow' value='([^']*)'"))) {
    const auto confirmed =
        page.Post("/auth/v1/authorize/confirm", httplib::Params{{"flow", m[1].str()}, {"email", email}, {"action", "confirm"}});
    if (confirmed && confirmed->status == 302) {
      const std::string to = confirmed->get_header_value("Location");
      const size_t at = to.find('/', to.find("//") + 2);
      httplib::Client(to.substr(0, at)).Get(to.substr(at));
    }
  }
  waiter.join();
  std::optional<zuvra::AccountState> out;
  if (code) {
    const auto session = zuvra::exchange_code(*code, pkce.verifier);
    if (session.ok()) {
      out = zuvra::AccountState{true, email, session.value().access_token, session.value().refresh_token};
    }
  }
  ::unsetenv("SUPABASE_URL");
  ::unsetenv("SUPABASE_ANON_KEY");
  return out;
}

fs::path data_dir_of(const fs::path& home) { return home / ".local/share/app.zuvra.desktop"; }

// Onboarded (no onboarding window); with a session wanted, a minute of work in `code` starts one.
bool prepare_home(const fs::path& home, bool session) {
  auto db = zuvra::Storage::open(data_dir_of(home) / "zuvra.db");
  if (!db) return false;
  (void)db.value().set_setting("onboarding_complete", "true");
  (void)db.value().set_setting("tour_seen", "1");
  (void)db.value().set_setting("marketing_prompt_shown", "1");
  if (session) {
    (void)db.value().set_setting("arm_minutes", "1");
    (void)db.value().set_setting("productivity_apps", R"(["code"])");
  }
  return true;
}

// Waits up to `patience` for the line in the program's log.
bool log_shows(const fs::path& home, const std::string& line, std::chrono::seconds patience = std::chrono::seconds(150)) {
  const auto until = Clock::now() + patience;
  while (Clock::now() < until) {
    const auto text = zuvra::read_file(data_dir_of(home) / "zuvra.log");
    if (text && text->find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Resident and proportional memory of a process in kB (smaps_rollup).
std::pair<long, long> rss_pss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long rss = -1, pss = -1;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Rss:", 0) == 0) rss = std::stol(line.substr(4));
    if (line.rfind("Pss:", 0) == 0) pss = std::stol(line.substr(4));
  }
  return {rss, pss};
}

// The largest resident parts of a process (smaps, by mapped file or kind), "name 1.2" in MiB, largest first.
std::string resident_parts(pid_t pid, size_t count) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> kb;
  std::string name;
  for (std::string line; std::getline(f, line);) {
    const bool header = line.size() > 17 && line[0] != ' ' && line.find(' ') != std::string::npos &&
                        line.substr(0, line.find(' ')).find('-') != std::string::npos;
    if (header) {
      std::istringstream in(line);
      std::string range, perms, offset, dev, inode;
      in >> range >> perms >> offset >> dev >> inode;
      std::getline(in >> std::ws, name);
      if (name.empty()) name = "[anonymous]";
      if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    } else if (line.rfind("Rss:", 0) == 0) {
      kb[name] += std::stol(line.substr(4));
    }
  }
  std::vector<std::pair<long, std::string>> order;
  for (const auto& [n, k] : kb) order.emplace_back(k, n);
  std::sort(order.rbegin(), order.rend());
  std::string out;
  for (size_t i = 0; i < order.size() && i < count; ++i) {
    char part[128];
    std::snprintf(part, sizeof(part), "%s%s %.1f", out.empty() ? "" : ", ", order[i].second.c_str(),
                  order[i].first / 1024.0);
    out += part;
  }
  return out;
}

// A database with `rows` ended sessions and a few events each, for start-up on a long history.
bool fill_history(const fs::path& home, long rows) {
  auto db = zuvra::Storage::open(data_dir_of(home) / "zuvra.db");
  if (!db) return false;
  const std::string n = std::to_string(rows);
  return db.value()
             .run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
                  "INSERT INTO sessions (start_time, end_time, duration_seconds, ended_by) "
                  "SELECT '2024-01-01T09:00:00+01:00', '2024-01-01T10:00:00+01:00', 3600, 'manual' FROM n")
             .ok() &&
         db.value()
             .run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
                  "INSERT INTO app_events (session_id, app_name, title, timestamp, duration_seconds) "
                  "SELECT i, 'Code', 'main.cpp - project', '2024-01-01T09:00:00+01:00', 600 FROM n")
             .ok() &&
         db.value()
             .run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
                  "INSERT INTO distraction_events (session_id, app_name, url, timestamp, duration_seconds, resolved_by) "
                  "SELECT i, 'Firefox', 'https://news.example/' || i, '2024-01-01T09:10:00+01:00', 30, 'returned' FROM n")
             .ok();
}

// `count` busy loops at the normal priority, each a child of this process (ended with it): a loaded machine.
std::vector<pid_t> start_load(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) asm volatile("" ::: "memory");
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void stop_load(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    if (zuvra::signal_process(pid, SIGKILL)) ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace

const char kUsage[] =
    "usage: [tests/unit/platform/with_keyring.sh] program_figures [--seconds N] [--rounds N] [--starts N] "
    "[--rows N] [--before PATH] [--no-desktop] [--rest-only] [--load N]\n"
    "  --seconds N    length of the idle window (default 30)\n"
    "  --rounds N     idle windows taken one after another; ratios are their medians (default 1)\n"
    "  --starts N     start-up runs on each database (default 5; 0 skips them)\n"
    "  --rows N       sessions in the long history start-up runs on (default 200000; 0 skips it)\n"
    "  --before PATH  another build of zuvra, measured beside (headless) in the same window and start-ups\n"
    "  --no-desktop   leave the desktop shell out\n"
    "  --rest-only    only the desktop at rest, signed in to the embedded backend: the pill with a session and\n"
    "                 without, the popup hidden, the panel unfolded\n"
    "  --load N       N busy loops of its own beside everything measured (a loaded machine)\n"
    "Every subject runs in the same idle window beside the bare loop: the embedded backend (the default) and a\n"
    "hosted stand-in, signed out and signed in with a session (under with_keyring.sh), headless and desktop; on\n"
    "the desktop also the pill with a session and without, the popup hidden and the panel unfolded.\n";

enum class Backend { Embedded, Hosted };

// What a desktop program shows while it is measured.
enum class Popup { Closed, Pill, Hidden, Unfolded };

// Where the pills and the panel hang from (their right edges), apart from each other on the 1920-pixel screen.
constexpr int kPillAnchor = 560, kQuietPillAnchor = 960, kHiddenAnchor = 1300, kUnfoldedAnchor = 1880;
constexpr auto kHiddenSettle = std::chrono::seconds(30);  // the hidden popup is measured from this long after

// The program's popup window on screen: titled "Zuvra", the pill's size or larger (not the 54-pixel highlight).
std::optional<zuvra::testing::WindowInspector::Info> popup_of(zuvra::testing::WindowInspector& x, pid_t pid) {
  for (const auto& w : x.windows_of(pid)) {
    if (w.title == "Zuvra" && w.viewable && w.width >= 160 && w.height >= 28 && w.width != 54) return w;
  }
  return std::nullopt;
}

// A click on the program's tray item at (x, y), as the panel's tray sends it.
bool click_item(const std::string& display, pid_t pid, int x, int y) {
  return zuvra::testing::run_on_display(
      {"gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1",
       "--object-path", "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", std::to_string(x),
       std::to_string(y)},
      display);
}

struct Subject {
  std::string label;
  std::string program;
  Backend backend = Backend::Embedded;
  bool signed_in = false;
  bool session = false;  // a session running (signed in)
  bool desktop = false;
  Popup popup = Popup::Closed;
  int anchor = 1000;
  Clock::time_point hidden_at{};
  fs::path home;
  Child child;
  std::map<std::string, ThreadTime> t0;
  double stat0 = 0;
  double cpu_ms = 0;  // a minute's, measured
  double wakes = 0;   // a minute's
  std::vector<double> ratios;  // to the bare loop, a round's
};

int main(int argc, char** argv) {
  int seconds = 30;
  int rounds = 1;
  int starts = 5;
  long rows = 200000;
  std::string before;
  bool with_desktop = true;
  bool rest_only = false;
  int load = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--no-desktop") {
      with_desktop = false;
    } else if (a == "--rest-only") {
      rest_only = true;
    } else if (a == "--seconds" && has_value) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--rounds" && has_value) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--starts" && has_value) {
      starts = std::atoi(argv[++i]);
    } else if (a == "--rows" && has_value) {
      rows = std::atol(argv[++i]);
    } else if (a == "--load" && has_value) {
      load = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--before" && has_value) {
      before = argv[++i];
    } else {
      std::fprintf(stderr, "program_figures: unknown or incomplete option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (seconds <= 0) seconds = 30;
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const std::string zuvra = (bin.parent_path() / "zuvra").string();
  const std::string bare = (bin / "x11_bare_loop").string();
  std::vector<std::pair<std::string, std::string>> programs = {{"zuvra", zuvra}};
  if (!before.empty()) programs.insert(programs.begin(), {"before", before});

  // Before any thread is started: the loops are forked children.
  const std::vector<pid_t> loops = start_load(load);
  struct StopLoad {
    const std::vector<pid_t>& pids;
    ~StopLoad() { stop_load(pids); }
  } stop_loops{loops};
  if (load > 0) std::printf("%d busy loops of its own running beside\n", load);

  zuvra::testing::XvfbServer server;
  if (!zuvra::testing::XvfbServer::installed() || !server.start()) {
    std::fprintf(stderr, "Xvfb is not available\n");
    return 1;
  }
  // The desktop: openbox, and xfce4-panel along the top with its tray, which hosts the programs' items from the
  // session bus (the one with the secret service).
  const char* bus_env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string bus = bus_env != nullptr ? bus_env : "";
  std::unique_ptr<zuvra::testing::DisplayChild> wm, panel;
  bool on_panel = false;
  if (with_desktop) {
    for (const char* tool : {"openbox", "xfce4-panel", "xdotool", "gdbus"}) {
      if (!zuvra::testing::have_program(tool)) std::printf("no %s: the desktop shell is left out\n", tool);
    }
    if (bus.empty()) std::printf("no session bus for the tray: the desktop shell is left out\n");
    if (!bus.empty() && zuvra::testing::have_program("openbox") && zuvra::testing::have_program("xfce4-panel") &&
        zuvra::testing::have_program("xdotool") && zuvra::testing::have_program("gdbus")) {
      wm = std::make_unique<zuvra::testing::DisplayChild>(std::vector<std::string>{"openbox", "--sm-disable"},
                                                          server.display());
      panel = zuvra::testing::start_xfce_panel(server.display());
      zuvra::testing::WindowInspector x(server.display());
      on_panel = panel && zuvra::testing::eventually(
                              [&] {
                                const auto area = x.root_cardinals("_NET_WORKAREA");
                                return area.size() >= 4 && area[1] > 0;
                              },
                              std::chrono::seconds(60));
      if (!on_panel) std::printf("the panel never took its place: the desktop shell is left out\n");
    }
  }
  zuvra::testing::XDesktop desktop(server.display());
  const xcb_window_t w = desktop.create_window();
  desktop.set_utf8(w, "_NET_WM_NAME", "detection_loop.cpp - zuvra - Visual Studio Code");
  desktop.set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(::getpid()));
  desktop.set_class(w, "code", "Code");
  desktop.sync();
  if (wm) {  // the window manager says which window is active
    zuvra::testing::run_on_display({"xdotool", "windowactivate", "--sync", std::to_string(w)}, server.display());
    zuvra::testing::run_on_display({"xdotool", "mousemove", "5", "1075"}, server.display());  // the pointer away
  } else {
    desktop.set_active(w);
    desktop.sync();
  }

  char tmpl[] = "/tmp/zuvra-figures-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);

  // Start-up to "Zuvra running.", headless: a first start (the database is created), later starts, and starts on
  // a long history; each program in turn.
  if (starts > 0) {
    std::printf("load average %.2f\n", load_average());
    fs::path history_home;
    if (rows > 0) {
      history_home = root / "history";
      if (!prepare_home(history_home, false) || !fill_history(history_home, rows)) return 1;
    }
    for (const auto& [label, program] : programs) {
      std::vector<double> first, later, long_history;
      for (int i = 0; i < starts; ++i) {
        const fs::path home = root / (label + "-start-" + std::to_string(i));
        for (int round = 0; round < 2; ++round) {
          const auto t0 = Clock::now();
          Child c = launch(program, env_for(home, server.display()));
          if (!c.wait_for("Zuvra running.")) return 1;
          (round == 0 ? first : later).push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          c.stop();
        }
        if (rows > 0) {
          const auto t0 = Clock::now();
          Child c = launch(program, env_for(history_home, server.display()));
          if (!c.wait_for("Zuvra running.")) return 1;
          long_history.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          c.stop();
        }
      }
      std::printf("%s start-up to \"Zuvra running.\" (headless): first start median %.1f ms (min %.1f), later "
                  "starts median %.1f ms (min %.1f)\n",
                  label.c_str(), median(first), *std::min_element(first.begin(), first.end()), median(later),
                  *std::min_element(later.begin(), later.end()));
      if (!long_history.empty()) {
        std::printf("%s start-up with %ld sessions: median %.1f ms (min %.1f)\n", label.c_str(), rows,
                    median(long_history), *std::min_element(long_history.begin(), long_history.end()));
      }
    }
    std::printf("load average %.2f\n", load_average());
  }

  // The subjects. The stored sign-in is one item of the secret service, read at each program's start: the
  // signed-out ones start before anything is stored, each signed-in one right after its own sign-in is stored
  // (and after the one before it has renewed its tokens at start).
  std::shared_ptr<zuvra::SecretStore> store = bus.empty() ? nullptr : zuvra::open_secret_service();
  zuvra::testing::FakeBackend hosted;
  std::vector<Subject> subjects;
  for (bool in : {false, true}) {
    if (rest_only) break;
    if (in && !store) {
      std::printf("no secret service: signed-in figures left out (run under with_keyring.sh)\n");
      continue;
    }
    for (Backend backend : {Backend::Embedded, Backend::Hosted}) {
      for (bool on_desktop : {false, true}) {
        if (on_desktop && !on_panel) continue;
        for (const auto& [label, program] : programs) {
          if (on_desktop && label == "before") continue;
          Subject s;
          s.label = label + (backend == Backend::Embedded ? " embedded" : " hosted") +
                    (in ? " signed-in" : " signed-out") + (on_desktop ? " desktop" : " headless");
          s.program = program;
          s.backend = backend;
          s.signed_in = in;
          s.session = in;
          s.desktop = on_desktop;
          s.home = root / ("idle-" + std::to_string(subjects.size()));
          subjects.push_back(std::move(s));
        }
      }
    }
  }
  // What a desktop user has all day, signed in to the embedded backend (the default).
  if (on_panel && store) {
    struct Rest {
      const char* label;
      Popup popup;
      bool session;
      int anchor;
    };
    for (const Rest& r : {Rest{"zuvra pill, session running", Popup::Pill, true, kPillAnchor},
                          Rest{"zuvra pill, no session", Popup::Pill, false, kQuietPillAnchor},
                          Rest{"zuvra popup hidden 30 s", Popup::Hidden, true, kHiddenAnchor},
                          Rest{"zuvra panel unfolded", Popup::Unfolded, true, kUnfoldedAnchor}}) {
      Subject s;
      s.label = r.label;
      s.program = zuvra;
      s.signed_in = true;
      s.session = r.session;
      s.desktop = true;
      s.popup = r.popup;
      s.anchor = r.anchor;
      s.home = root / ("idle-" + std::to_string(subjects.size()));
      subjects.push_back(std::move(s));
    }
  } else if (rest_only) {
    std::printf("no desktop with a panel or no secret service: nothing to measure\n");
    return 1;
  }
  for (Subject& s : subjects) {
    if (!prepare_home(s.home, s.session)) return 1;
    // A hidden popup keeps its view for the whole run; the popup closed lets it go after 3 s.
    const auto keep = s.popup == Popup::Closed ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(3'600'000);
    std::vector<std::string> env =
        env_for(s.home, server.display(), s.desktop || s.signed_in ? bus : "", s.desktop, keep);
    if (s.backend == Backend::Hosted) {
      env.push_back("SUPABASE_URL=" + hosted.url());
      env.push_back("SUPABASE_ANON_KEY=" + hosted.key());
    }
    if (s.signed_in) {
      std::optional<zuvra::AccountState> account;
      if (s.backend == Backend::Hosted) {
        const auto tokens = hosted.issue_tokens(hosted.default_user());
        account = zuvra::AccountState{true, hosted.default_user().email, tokens.access_token, tokens.refresh_token};
      } else {
        account = sign_in_embedded(data_dir_of(s.home), "me@localhost");
      }
      if (!account) {
        std::fprintf(stderr, "%s: could not sign in\n", s.label.c_str());
        return 1;
      }
      zuvra::save_session(*store, *account);
    }
    s.child = launch(s.program, env);
    if (!s.child.wait_for("Zuvra running.")) {
      std::fprintf(stderr, "%s: did not start\n", s.label.c_str());
      return 1;
    }
    if (s.signed_in) std::this_thread::sleep_for(std::chrono::seconds(3));  // its renewal at start
  }
  // The desktop popups show by themselves at start. A click on the tray item hides one; the next shows it hanging
  // from the click, as the pill.
  std::optional<zuvra::testing::WindowInspector> x;
  if (on_panel) x.emplace(server.display());
  for (Subject& s : subjects) {
    if (!s.desktop) continue;
    const std::string display = server.display();
    auto shown = [&] { return popup_of(*x, s.child.pid).has_value(); };
    zuvra::testing::eventually(shown, std::chrono::seconds(10));
    for (int tries = 0; tries < 5 && shown(); ++tries) {
      click_item(display, s.child.pid, s.anchor, 12);
      zuvra::testing::eventually([&] { return !shown(); }, std::chrono::seconds(3));
    }
    if (shown()) std::printf("%s: the popup did not close\n", s.label.c_str());
    s.hidden_at = Clock::now();
    if (s.popup == Popup::Pill || s.popup == Popup::Unfolded) {
      click_item(display, s.child.pid, s.anchor, 12);
      std::optional<zuvra::testing::WindowInspector::Info> p;
      if (!zuvra::testing::eventually([&] {
            p = popup_of(*x, s.child.pid);
            return p && p->width == 160 && p->height == 28;
          })) {
        std::printf("%s: the pill did not show\n", s.label.c_str());
      }
    }
  }
  for (Subject& s : subjects) {
    if (s.session && !log_shows(s.home, "Session started (finish-line)")) {
      std::fprintf(stderr, "%s: no session started\n", s.label.c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));  // past the closed views' keep time; their processes gone
  for (Subject& s : subjects) {
    if (s.popup == Popup::Hidden) std::this_thread::sleep_until(s.hidden_at + kHiddenSettle);
    if (s.popup != Popup::Unfolded) continue;
    // The pointer rests on the pill: the panel unfolds, and stays so while the pointer is on it.
    const auto p = popup_of(*x, s.child.pid);
    if (p) {
      zuvra::testing::run_on_display({"xdotool", "mousemove", std::to_string(p->x + 80), std::to_string(p->y + 14)},
                                     server.display());
    }
    if (!p || !zuvra::testing::eventually([&] {
          const auto q = popup_of(*x, s.child.pid);
          return q && q->width == 332 && q->height > 100;
        })) {
      std::printf("%s: the panel did not unfold\n", s.label.c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past its animation
  }

  Child loop = launch(bare, {"DISPLAY=" + server.display()});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double per_minute = 60.0 / seconds;
  for (int round = 0; round < rounds; ++round) {
    const double load0 = load_average();
    for (Subject& s : subjects) {
      s.t0 = thread_times(s.child.pid);
      s.stat0 = process_ms(s.child.pid);
    }
    const auto b0 = thread_times(loop.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto b1 = thread_times(loop.pid);
    const auto [bare_spent_ms, bare_wakes] = spent(b0, b1);
    const double bare_ms = bare_spent_ms * per_minute;
    std::printf("idle window %d s%s, a window in front (load average %.2f at the start, %.2f at the end): bare loop "
                "%.1f ms CPU and %.0f wake-ups a minute\n",
                seconds, rounds > 1 ? (" (round " + std::to_string(round + 1) + ")").c_str() : "", load0,
                load_average(), bare_ms, bare_wakes * per_minute);
    for (Subject& s : subjects) {
      const auto t1 = thread_times(s.child.pid);
      const double stat1 = process_ms(s.child.pid);
      const auto [ms, wakes] = spent(s.t0, t1);
      s.cpu_ms = ms * per_minute;
      s.wakes = wakes * per_minute;
      s.ratios.push_back(bare_ms > 0 ? s.cpu_ms / bare_ms : 0.0);
      const auto [rss, pss] = rss_pss_kb(s.child.pid);
      std::printf("%-40s %7.1f ms CPU a minute = %5.2fx the bare loop, %5.0f wake-ups a minute (%.0f ms with the "
                  "program's ended threads); program RSS %.1f MiB, PSS %.1f MiB; %zu threads in %zu processes\n",
                  s.label.c_str(), s.cpu_ms, s.ratios.back(), s.wakes, (stat1 - s.stat0) * per_minute, rss / 1024.0,
                  pss / 1024.0, t1.size(), process_tree(s.child.pid).size());
      std::printf("    by thread (ms/wake-ups a minute): %s\n", per_thread(s.t0, t1, per_minute).c_str());
      if (!s.desktop && round == 0) std::printf("    resident: %s\n", resident_parts(s.child.pid, 8).c_str());
    }
  }
  if (rounds > 1) {
    std::printf("medians of %d rounds:\n", rounds);
    for (const Subject& s : subjects) {
      std::printf("%-40s %5.2fx the bare loop (%.2f-%.2f)\n", s.label.c_str(), median(s.ratios),
                  *std::min_element(s.ratios.begin(), s.ratios.end()),
                  *std::max_element(s.ratios.begin(), s.ratios.end()));
    }
  }
  // The desktop shell beside the same program headless, in the same windows.
  for (const Subject& d : subjects) {
    if (!d.desktop) continue;
    for (const Subject& h : subjects) {
      if (h.desktop || h.program != d.program || h.backend != d.backend || h.signed_in != d.signed_in) continue;
      std::vector<double> against;
      for (size_t r = 0; r < d.ratios.size(); ++r) {
        against.push_back(h.ratios[r] > 0 ? d.ratios[r] / h.ratios[r] : 0.0);
      }
      std::printf("%-40s %5.2fx the headless program", d.label.c_str(), median(against));
      if (against.size() > 1) {
        std::printf(" (median; %.2f-%.2f)", *std::min_element(against.begin(), against.end()),
                    *std::max_element(against.begin(), against.end()));
      }
      std::printf("\n");
    }
  }
  for (Subject& s : subjects) s.child.stop();
  loop.stop();
  fs::remove_all(root);
  return 0;
}
