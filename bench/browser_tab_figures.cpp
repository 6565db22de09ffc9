// Figures of the browser extension in headless Chromium (not a Google Benchmark program): the time from a tab
// change (a new tab opened through the DevTools endpoint) to that tab being known to the program, and what the
// connected extension costs while nothing changes: messages received, and the CPU of the host and of this process.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <httplib.h>

#include "browser/browser_run.h"
#include "detect/browser_link.h"
#include "platform/single_instance.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zuvra::testing::BrowserRun;

namespace {

// User + system CPU of a process, in seconds (from /proc/<pid>/stat).
double cpu_seconds(pid_t pid) {
  // An unreadable or vanished process leaves the text empty, which the check for the closing
  // parenthesis turns into 0 seconds.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, and it may itself hold spaces or a ')'.
  // Splitting only after the last ')' keeps such a name from shifting the fields that follow.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  // The text after ") " begins with field 3, the state, so the count starts at 3. Field 14 is the
  // user time and field 15 the system time.
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  // Both times are in clock ticks: at 100 ticks a second, 250 ticks give 2.5 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The host process: a child of the browser running the zuvra program.
pid_t host_pid(pid_t browser) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The error_code overload returns an empty path when the link can't be read, as for another
    // user's process or one that has just ended. Such a process fails the comparison and is
    // skipped, where the throwing overload would end the run.
    if (fs::read_symlink(e.path() / "exe", ec).filename() != "zuvra") continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    // The parent's id decides between several processes running the same program: only a direct
    // child of the given browser is taken.
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == browser) {
      return std::stoi(name);
    }
  }
  // The caller tests for a positive id, and prints -1 as the host's CPU time when no host was
  // found.
  return -1;
}

double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // RUSAGE_SELF covers every thread of this process, so the work of the page server below is
  // counted as well.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  if (!BrowserRun::installed(BrowserRun::Kind::Chromium)) {
    std::puts("chromium is not installed");
    return 1;
  }
  zuvra::testing::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  zuvra::SingleInstance guard(home / "run");
  // The handler is set before the claim, so a channel opened as soon as the claim holds already
  // has one to go to.
  guard.set_channel_handler(zuvra::accept_browser_link);
  if (guard.claim({"bench"}, "/", nullptr) != zuvra::SingleInstance::Role::First) return 1;

  httplib::Server sites;
  // The idle interval and the single request per connection keep the server quiet: no frequent
  // wake-ups and no worker waiting on a kept connection, which would otherwise show in this
  // process's idle CPU figure.
  sites.set_idle_interval(3600, 0);
  sites.set_keep_alive_max_count(1);
  sites.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<title>" + req.path + "</title>", "text/html");
  });
  // Binding here, before the thread starts, makes the port known to the addresses built below.
  const int port = sites.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { sites.listen_after_bind(); });
  auto url = [&](int i) { return "http://127.0.0.1:" + std::to_string(port) + "/page" + std::to_string(i); };

  int code = 0;
  {
    // The block destroys the browser object before the links are closed and the page server stops,
    // so the pages stay reachable while it exists.
    BrowserRun browser(BrowserRun::Kind::Chromium, home.path(), home / "run", {url(0)});
    // The whole address must match. As each page number has its own address, a late report of an
    // earlier tab can't pass for the one awaited.
    auto known = [](const std::string& u, std::chrono::milliseconds patience) {
      return zuvra::wait_for_extension_report(
          [&](const zuvra::ExtensionView& v) { return v.tab && v.tab->url == u; }, patience);
    };
    if (!known(url(0), 30s)) {
      std::puts("the extension did not report the first tab");
      code = 1;
    } else {
      std::vector<double> ms;
      for (int i = 1; i <= 30; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // A tab that can't be opened, or isn't reported within 5 s, is left out of the figures;
        // the printed number of runs shows how many remain.
        if (!browser.open_tab(url(i)) || !known(url(i), 5s)) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      std::sort(ms.begin(), ms.end());
      if (!ms.empty()) {
        // The indexes are taken from the sorted times: with 30 runs the median is index 15 and the
        // p90 index 27. Integer division keeps both below the size for any list that isn't empty.
        std::printf("tab change -> known to the program (new tab opened and loaded, %zu runs): median %.1f ms, "
                    "p90 %.1f ms, max %.1f ms\n",
                    ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
      }

      // Switching between open tabs: the change is the activation alone.
      std::vector<double> switch_ms;
      for (int i = 0; i < 40; ++i) {
        // The targets go round pages 1, 3, 5, 7 and 9, all opened by the loop above. Two
        // successive targets always differ, so the wait can't be met by the tab that was already
        // active.
        const std::string target = url(1 + (i % 5) * 2);
        const auto start = std::chrono::steady_clock::now();
        if (!browser.activate_tab(target) || !known(target, 5s)) continue;
        switch_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      std::sort(switch_ms.begin(), switch_ms.end());
      if (!switch_ms.empty()) {
        std::printf("tab switch -> known to the program (%zu runs): median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                    switch_ms.size(), switch_ms[switch_ms.size() / 2], switch_ms[switch_ms.size() * 9 / 10],
                    switch_ms.back());
      }

      const pid_t host = host_pid(browser.pid());
      // The message count and CPU times are running totals, so they are read before and after the
      // pause and only the differences are printed.
      const size_t before = zuvra::extension_messages();
      const double host_before = host > 0 ? cpu_seconds(host) : 0;
      const double self_before = self_cpu();
      std::this_thread::sleep_for(20s);
      std::printf("idle 20 s, connected: %zu messages from the extension, host CPU %.3f s, program side CPU %.3f s\n",
                  zuvra::extension_messages() - before, host > 0 ? cpu_seconds(host) - host_before : -1.0,
                  self_cpu() - self_before);
    }
  }
  zuvra::close_extension_links();
  // Stopping the server lets the serving thread return from its listening loop. It must be joined
  // before it goes out of scope, as destroying a joinable std::thread ends the process.
  sites.stop();
  serving.join();
  return code;
}
