/*
 * Runs a real Chromium or Firefox as a child process for as long as the object lives. The
 * constructor fills a profile under the given home, writes the host manifest, builds the arguments
 * and environment, and spawns the browser. The tab methods then reach Chromium through the port
 * file in that profile, while hand_link() starts a second process with the same profile and
 * environment. The destructor ends the browser and reaps it.
 */
#include "browser_run.h"

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "detect/browser_host.h"

namespace zuvra::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kFirefox[] = "/usr/bin/firefox-esr";

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  write_file_atomic(file, text, 0644);
}

// The unpacked extension as Firefox takes it from a profile: a zip named after its id.
void make_xpi(const fs::path& out) {
  fs::create_directories(out.parent_path());
  // Python's zipfile command stores each file under its bare name, which puts manifest.json at the
  // root of the archive, where Firefox expects it.
  const ProcessResult r = run_process({"python3", "-m", "zipfile", "-c", out.string(),
                                       (extension_dir() / "manifest.json").string(),
                                       (extension_dir() / "background.js").string()},
                                      {.timeout = std::chrono::seconds(20)});
  (void)r;
}

}  // namespace

fs::path zuvra_program() {
  const char* build = std::getenv("ZUVRA_BINARY_DIR");
  // The environment variable wins over the path compiled in; extension_dir() chooses the same way.
  return build != nullptr ? fs::path(build) / "zuvra" : fs::path(ZUVRA_PROGRAM);
}

fs::path extension_dir() {
  const char* src = std::getenv("ZUVRA_SOURCE_DIR");
  return (src != nullptr ? fs::path(src) : fs::path(ZUVRA_SOURCE)) / "browser" / "extension";
}

bool BrowserRun::installed(Kind kind) { return ::access(kind == Kind::Chromium ? kChromium : kFirefox, X_OK) == 0; }

BrowserRun::BrowserRun(Kind kind, const fs::path& home, const fs::path& runtime, const std::vector<std::string>& urls,
                       const std::vector<std::string>& extra_args, const std::string& display)
    : kind_(kind), home_(home) {
  const bool headless = display.empty();
  const fs::path profile = home / "profile";
  fs::create_directories(profile);
  std::vector<std::string> args;
  for (const HostManifest& m : browser_host_manifests(zuvra_program(), home, home / ".config")) {
    // Chromium looks for host manifests inside its --user-data-dir, so only the file name is kept.
    // Firefox's manifest stays at the path derived from home, which the browser also gets as HOME.
    if (kind == Kind::Chromium && m.browser == "Chromium") write(profile / "NativeMessagingHosts" / m.file.filename(), m.text);
    if (kind == Kind::Firefox && m.browser == "Firefox") write(m.file, m.text);
  }
  if (kind == Kind::Chromium) {
    // Port 0 lets Chromium choose a free port, which it writes to DevToolsActivePort in the
    // profile; open_tab() and activate_tab() read it there.
    args = {kChromium, "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--remote-debugging-port=0", "--user-data-dir=" + profile.string(),
            "--load-extension=" + extension_dir().string(),
            "--disable-extensions-except=" + extension_dir().string()};
    // Inserted at position 1 because the first argument must remain the program's path: it is what
    // gets spawned.
    if (headless) args.insert(args.begin() + 1, "--headless=new");
  } else {
    make_xpi(profile / "extensions" / (std::string(kFirefoxExtensionId) + ".xpi"));
    write(profile / "user.js",
          "user_pref(\"xpinstall.signatures.required\", false);\n"
          "user_pref(\"extensions.autoDisableScopes\", 0);\n"
          "user_pref(\"extensions.enabledScopes\", 15);\n"
          "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
          "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
          "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
          "user_pref(\"app.update.auto\", false);\n"
          "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
          "user_pref(\"network.proxy.type\", 0);\n");
    args = {kFirefox, "--profile", profile.string()};
    // --no-remote is left out on a display, where hand_link() needs the running browser to accept
    // links from a second process.
    if (headless) args.insert(args.begin() + 1, {"--headless", "--no-remote"});
  }
  // The addresses go last and keep their order, so a switch such as --private-window can be passed
  // right before the address it applies to.
  for (const auto& a : extra_args) args.push_back(a);
  for (const auto& u : urls) args.push_back(u);

  // This is the browser's whole environment; nothing is inherited from the test. It is kept in
  // env_ for hand_link().
  env_ = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.string()};
  env_.push_back(headless ? "MOZ_HEADLESS=1" : "DISPLAY=" + display);
  std::vector<std::string> env = env_;
  std::vector<char*> argv, envp;
  // These pointers refer into the strings of args and env, so neither vector may change before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log_file = (home / "browser.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order: standard error reaches the log only because standard output was
  // redirected to it first.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: every process it starts ends with it
  posix_spawnattr_setpgroup(&attr, 0);
  // A pid of -1 marks a failed start and makes the destructor do nothing.
  if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

BrowserRun::~BrowserRun() {
  if (pid_ <= 0) return;
  signal_process(pid_, SIGTERM);
  // Up to 100 checks 50 ms apart give the browser about five seconds to end by itself. waitpid()
  // with WNOHANG returns 0 while it still runs, and the pid once it is reaped.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Still positive means the wait ran out; after SIGKILL the blocking waitpid() reaps the child.
  if (pid_ > 0) {
    signal_process(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool BrowserRun::open_tab(const std::string& url) {
  const auto port_file = read_file(home_ / "profile" / "DevToolsActivePort");
  if (!port_file) return false;
  // The file holds the port on its first line and a path on the second; std::stoi stops at the
  // line break, so "9222" followed by the path gives 9222.
  httplib::Client devtools("127.0.0.1", std::stoi(*port_file));
  const auto res = devtools.Put("/json/new?" + url, "", "text/plain");
  return res && res->status == 200;
}

bool BrowserRun::activate_tab(const std::string& url) {
  const auto port_file = read_file(home_ / "profile" / "DevToolsActivePort");
  if (!port_file) return false;
  httplib::Client devtools("127.0.0.1", std::stoi(*port_file));
  const auto list = devtools.Get("/json/list");
  const auto targets = list ? parse_json(list->body) : std::nullopt;
  if (!targets || !targets->is_array()) return false;
  for (const auto& t : *targets) {
    // The list also holds targets that are not tabs, such as workers. The address must match
    // exactly, and the first match decides the result.
    if (t.value("url", "") != url || t.value("type", "") != "page") continue;
    const auto res = devtools.Get("/json/activate/" + t.value("id", ""));
    return res && res->status == 200;
  }
  return false;
}

bool BrowserRun::hand_link(const std::string& url) {
  const fs::path profile = home_ / "profile";
  // Going through env gives the second process the same HOME and DISPLAY as the running browser,
  // and the same profile is what leads it there.
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env_.begin(), env_.end());
  if (kind_ == Kind::Chromium) {
    argv.insert(argv.end(), {kChromium, "--no-sandbox", "--user-data-dir=" + profile.string(), url});
  } else {
    argv.insert(argv.end(), {kFirefox, "--profile", profile.string(), url});
  }
  return run_process(argv, {.timeout = std::chrono::seconds(120)}).success();
}

std::string BrowserRun::log() const { return read_file(home_ / "browser.log").value_or(""); }

}  // namespace zuvra::testing
