// The real program with the real Chromium: signed in, with the browser's window in front on a private X server
// (a window carrying the browser's process id, as a window manager would show it). The extension's host is the
// program itself, started by the browser; the page opened in the browser is the site the program sees, and in a
// focus-mode session that distracting site is parked on the block page and comes back when the session ends.
// Runs under with_keyring.sh, so the stored sign-in is read from a real Secret Service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "account/account_state.h"
#include "base/files.h"
#include "base/process.h"
#include "base/json.h"
#include "detect/browser_host.h"
#include "browser_run.h"
#include "fake_backend.h"
#include "fakes/xvfb/xvfb.h"
#include "storage/storage.h"
#include "support/program_launch.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every address the browser asks of it is a page titled after its host.
class Sites {
 public:
  Sites() {
    server_.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<!doctype html><title>Site " + req.get_header_value("Host") + "</title>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Sites() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// The address of the browser's one page, through its DevTools endpoint.
std::string page_url(const fs::path& profile) {
  const auto port_file = read_file(profile / "DevToolsActivePort");
  if (!port_file) return {};
  httplib::Client devtools("127.0.0.1", std::stoi(*port_file));
  const auto list = devtools.Get("/json/list");
  const auto targets = list ? parse_json(list->body) : std::nullopt;
  if (!targets || !targets->is_array()) return {};
  for (const auto& t : *targets) {
    if (t.value("type", "") == "page") return t.value("url", "");
  }
  return {};
}

template <typename F>
bool eventually(F test, std::chrono::seconds patience = 30s) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (test()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return test();
}

// A home signed in to `backend` (its sign-in stored in the Secret Service), onboarded, with focus mode on.
void prepare_signed_in_home(FakeBackend& backend, const TempDir& home, const fs::path& data) {
  const FakeTokens tokens = backend.issue_tokens(backend.default_user());
  const auto store = open_secret_service();
  ASSERT_TRUE(store) << "no secret service on the session bus";
  save_session(*store, AccountState{true, backend.default_user().email, tokens.access_token, tokens.refresh_token});
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  auto db = Storage::open(data / "zuvra.db");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.value().set_setting("onboarding_complete", "true").ok());
  ASSERT_TRUE(db.value().set_setting("focus_mode", "true").ok());
}

TEST(ProgramWithBrowser, TheTabInFrontIsTheSiteAndAFocusSessionParksItUntilItEnds) {
  if (!XvfbServer::installed() || !BrowserRun::installed(BrowserRun::Kind::Chromium)) GTEST_SKIP();
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);

  FakeBackend backend;
  TempDir home;
  const auto data = home / ".local" / "share" / "app.zuvra.desktop";
  prepare_signed_in_home(backend, home, data);
  if (HasFatalFailure()) return;

  XvfbServer server;
  ASSERT_TRUE(server.start());
  ProgramLaunch program(home.path(), "/usr/bin:/bin",
                        {"DISPLAY=" + server.display(), "ZUVRA_SHELL=headless",
                         std::string("DBUS_SESSION_BUS_ADDRESS=") + bus,
                         "SUPABASE_URL=" + backend.url(), "SUPABASE_ANON_KEY=" + backend.key()});
  const auto popup = program.line_after("popup: ");
  ASSERT_TRUE(popup);
  auto log = [&] { return read_file(data / "zuvra.log").value_or(""); };

  // The browser, its site on 127.0.0.1 under a distracting name, and its window in front.
  Sites sites;
  const std::string site = "http://www.youtube.com/watch?v=1";
  BrowserRun browser(BrowserRun::Kind::Chromium, home.path(), home / "run", {site},
                     {"--host-resolver-rules=MAP www.youtube.com 127.0.0.1:" + std::to_string(sites.port())});
  ASSERT_GT(browser.pid(), 0);
  XDesktop desktop(server.display());
  const xcb_window_t w = desktop.create_window();
  desktop.set_utf8(w, "_NET_WM_NAME", "Site www.youtube.com - Chromium");
  desktop.set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(browser.pid()));
  desktop.set_class(w, "chromium", "Chromium");
  desktop.set_active(w);
  desktop.sync();
  ASSERT_TRUE(eventually([&] { return log().find("Browser extension connected (Chromium)") != std::string::npos; }))
      << log() << browser.log();

  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(popup->rfind(prefix, 0), 0u);
  httplib::Client bridge("127.0.0.1", std::stoi(popup->substr(prefix.size())));
  const httplib::Headers token{{"X-Zuvra-Token", popup->substr(popup->find("token=") + 6)}};
  auto invoke = [&](const std::string& cmd) -> json {
    const auto answer = bridge.Post("/ipc/invoke", token, R"({"cmd":")" + cmd + R"(","args":{}})", "application/json");
    return answer ? parse_json(answer->body).value_or(json()) : json();
  };

  // The site in front is known to the program.
  EXPECT_TRUE(eventually([&] { return invoke("get_status")["value"].value("currentDomain", "") == "youtube.com"; }))
      << invoke("get_status").dump();

  // A focus-mode session parks it on the block page at once, with its address kept in the fragment (the browser
  // itself may have moved the site to https).
  ASSERT_EQ(invoke("start_session_now").value("ok", false), true);
  std::string parked;
  EXPECT_TRUE(eventually([&] {
    parked = page_url(home / "profile");
    return parked.starts_with(prefix) && parked.find("/zuvra_parked.html#http") != std::string::npos &&
           parked.find("://www.youtube.com/watch?v=1") != std::string::npos;
  })) << parked << "\n" << log();
  const std::string back = parked.substr(parked.find('#') + 1);

  // Ending the session brings it back.
  ASSERT_EQ(invoke("end_session").value("ok", false), true);
  EXPECT_TRUE(eventually([&] { return page_url(home / "profile") == back; })) << page_url(home / "profile");

  ASSERT_TRUE(signal_process(program.pid(), SIGTERM));
  EXPECT_TRUE(program.wait_exit());
}

// The pages the browser shows, through its DevTools endpoint.
std::vector<std::pair<std::string, std::string>> pages(const fs::path& profile) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto port_file = read_file(profile / "DevToolsActivePort");
  if (!port_file) return out;
  httplib::Client devtools("127.0.0.1", std::stoi(*port_file));
  const auto list = devtools.Get("/json/list");
  const auto targets = list ? parse_json(list->body) : std::nullopt;
  if (!targets || !targets->is_array()) return out;
  for (const auto& t : *targets) {
    if (t.value("type", "") == "page") out.emplace_back(t.value("id", ""), t.value("url", ""));
  }
  return out;
}

bool shows_block_page(const fs::path& profile, const std::string& block_page) {
  for (const auto& [id, url] : pages(profile)) {
    if (url.starts_with(block_page)) return true;
  }
  return false;
}

// An address as the DevTools endpoint takes it after "/json/new?" (it unescapes it, so "&" must be written %26).
std::string for_devtools(std::string address) {
  for (size_t at = address.find('&'); at != std::string::npos; at = address.find('&', at)) address.replace(at, 1, "%26");
  return address;
}

// The user's answer on the block page: the page goes to the parked address with the answer's marker. Here the
// marked address loads in a tab of its own behind the block page, which then gives way to it (and is closed); the
// extension reports the same as when the page itself goes there: the block page, then the marked address.
// `block_page_in_front` says whether the program's last pass saw the block page in front.
void answer(const fs::path& profile, const std::string& block_page, const std::string& address,
            const std::function<bool()>& block_page_in_front) {
  const auto port_file = read_file(profile / "DevToolsActivePort");
  ASSERT_TRUE(port_file);
  httplib::Client devtools("127.0.0.1", std::stoi(*port_file));
  std::vector<std::string> parked;
  for (const auto& [id, url] : pages(profile)) {
    if (url.starts_with(block_page)) parked.push_back(id);
  }
  ASSERT_FALSE(parked.empty());
  const auto made = devtools.Put("/json/new?" + for_devtools(address), "", "text/plain");
  ASSERT_TRUE(made && made->status == 200);
  const std::string answer_id = parse_json(made->body).value_or(json()).value("id", "");
  ASSERT_FALSE(answer_id.empty());
  devtools.Get("/json/activate/" + parked.front());
  const std::string tail = address.substr(address.find("://"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& [id, url] : pages(profile)) {
      if (id == answer_id && url.ends_with(tail)) return true;
    }
    return false;
  }));
  // The program sees the block page in front again (on a busy machine its tab reports come late), and a pass or
  // more goes by.
  ASSERT_TRUE(eventually(block_page_in_front)) << "the program never saw the block page in front again";
  std::this_thread::sleep_for(1500ms);
  devtools.Get("/json/activate/" + answer_id);
  for (const std::string& id : parked) devtools.Get("/json/close/" + id);
}

// The program's wall clock, moved through libfaketime's offset file a few seconds at a time, so that no two
// passes of the detection loop ever look as far apart as a sleep. The program's time is the real time plus the
// offset, so the real time that goes by while it moves counts too.
class FakeWallClock {
 public:
  explicit FakeWallClock(fs::path file) : file_(std::move(file)) { write(); }
  // Moves the program's time `secs` seconds on (real seconds included) from now.
  void advance(int64_t secs) {
    const double target = now() + static_cast<double>(secs);
    while (now() < target) {
      offset_ += std::min<int64_t>(3, static_cast<int64_t>(std::ceil(target - now())));
      write();
      std::this_thread::sleep_for(500ms);
    }
  }

 private:
  double now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() + static_cast<double>(offset_);
  }
  void write() { ASSERT_TRUE(write_file_atomic(file_, "+" + std::to_string(offset_) + "\n")); }
  fs::path file_;
  int64_t offset_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Each answer on the block page changes what the next passes do, with the real browser, the real extension and the
// block page the program serves: "5 more min" holds the park off for exactly its five minutes, "Allow 15 min" for
// its fifteen, "This is work" stores the site as work so it is never parked again; a marker in a site's own
// address is ignored, and the block page itself is never a site (so never work). Before the extension connects,
// the popup's strip says how to load it, and the strip goes when it connects.
TEST(ProgramWithBrowser, EachBlockPageAnswerChangesWhatTheNextPassesDo) {
  if (!XvfbServer::installed() || !BrowserRun::installed(BrowserRun::Kind::Chromium) || !fs::exists(kFakeTime)) {
    GTEST_SKIP();
  }
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);

  FakeBackend backend;
  TempDir home;
  const auto data = home / ".local" / "share" / "app.zuvra.desktop";
  prepare_signed_in_home(backend, home, data);
  if (HasFatalFailure()) return;
  FakeWallClock wall(home / "clock");

  XvfbServer server;
  ASSERT_TRUE(server.start());
  ProgramLaunch program(home.path(), "/usr/bin:/bin",
                        {"DISPLAY=" + server.display(), "ZUVRA_SHELL=headless",
                         std::string("DBUS_SESSION_BUS_ADDRESS=") + bus, "SUPABASE_URL=" + backend.url(),
                         "SUPABASE_ANON_KEY=" + backend.key(), std::string("LD_PRELOAD=") + kFakeTime,
                         "FAKETIME_TIMESTAMP_FILE=" + (home / "clock").string(), "FAKETIME_NO_CACHE=1",
                         "DONT_FAKE_MONOTONIC=1"});
  const auto popup = program.line_after("popup: ");
  ASSERT_TRUE(popup);
  auto log = [&] { return read_file(data / "zuvra.log").value_or(""); };
  auto logged = [&](const std::string& line) { return log().find(line) != std::string::npos; };
  const std::string prefix = "http://127.0.0.1:";
  httplib::Client bridge("127.0.0.1", std::stoi(popup->substr(prefix.size())));
  const httplib::Headers token{{"X-Zuvra-Token", popup->substr(popup->find("token=") + 6)}};
  auto invoke = [&](const std::string& cmd) -> json {
    const auto answer = bridge.Post("/ipc/invoke", token, R"({"cmd":")" + cmd + R"(","args":{}})", "application/json");
    return answer ? parse_json(answer->body).value_or(json()) : json();
  };
  auto status = [&] { return invoke("get_status")["value"]; };

  // Chromium in front, as its window says (its class), before its extension is connected: the strip tells how to
  // load the extension.
  XDesktop desktop(server.display());
  const xcb_window_t w = desktop.create_window();
  desktop.set_utf8(w, "_NET_WM_NAME", "New Tab - Chromium");
  desktop.set_class(w, "chromium", "Chromium");
  desktop.set_active(w);
  desktop.sync();
  EXPECT_TRUE(eventually([&] {
    const json s = status();
    return s.value("automationDenied", json()) == s.value("currentApp", "") && s.value("extensionMissing", false) &&
           s.value("currentApp", "").find("Chromium") != std::string::npos;
  })) << status().dump();

  Sites sites;
  const std::string site = "http://www.youtube.com/watch?v=1";
  BrowserRun browser(BrowserRun::Kind::Chromium, home.path(), home / "run", {site},
                     {"--host-resolver-rules=MAP www.youtube.com 127.0.0.1:" + std::to_string(sites.port()) +
                      ", MAP news.example 127.0.0.1:" + std::to_string(sites.port())});
  ASSERT_GT(browser.pid(), 0);
  const fs::path profile = home / "profile";
  desktop.set_utf8(w, "_NET_WM_NAME", "Site www.youtube.com - Chromium");
  desktop.set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(browser.pid()));
  desktop.sync();
  ASSERT_TRUE(eventually([&] { return logged("Browser extension connected (Chromium)"); })) << log() << browser.log();
  EXPECT_TRUE(eventually([&] { return status().value("automationDenied", json()).is_null(); })) << status().dump();
  EXPECT_TRUE(eventually([&] { return status().value("currentDomain", "") == "youtube.com"; })) << status().dump();

  // A focus-mode session parks the site; with focus mode then off, the page's answers count.
  ASSERT_EQ(invoke("start_session_now").value("ok", false), true);
  std::string block_page;
  ASSERT_TRUE(eventually([&] {
    for (const auto& [id, url] : pages(profile)) {
      if (url.starts_with(prefix) && url.find("/zuvra_parked.html#") != std::string::npos) block_page = url.substr(0, url.find('#'));
    }
    return !block_page.empty();
  })) << log();
  ASSERT_EQ(invoke("toggle_focus_mode").value("ok", false), true);

  // The block page in front is no site: not 127.0.0.1 (a local host, which would be work), and its secret stays in.
  const std::string secret = block_page.substr(0, block_page.rfind('/'));
  EXPECT_TRUE(eventually([&] {
    const json s = status();
    return s.value("currentDomain", "x").empty() && s.value("currentTitle", "") == "Blocked by Zuvra";
  })) << status().dump();
  EXPECT_EQ(status().dump().find(secret), std::string::npos);
  const auto blocked_in_front = [&] { return status().value("currentTitle", "") == "Blocked by Zuvra"; };
  EXPECT_FALSE(logged("session pass granted: 127.0.0.1"));

  // "Give me 5 more min": the site stays for exactly five minutes, then is parked again.
  answer(profile, block_page, site + "&zuvra5=1", blocked_in_front);
  ASSERT_TRUE(eventually([&] { return logged("Block-page snooze - 5 more min for \"youtube.com\""); })) << log();
  wall.advance(290);
  EXPECT_FALSE(shows_block_page(profile, block_page));
  EXPECT_FALSE(logged("re-parked"));
  wall.advance(12);
  EXPECT_TRUE(eventually([&] { return shows_block_page(profile, block_page); })) << log();
  EXPECT_TRUE(logged("Block-page snooze expired - \"youtube.com\" re-parked, back to work tab"));

  // "Allow 15 min": no distraction for exactly fifteen minutes, then detection resumes.
  answer(profile, block_page, site + "&zuvra_allow=15", blocked_in_front);
  ASSERT_TRUE(eventually([&] { return status().value("tempAllows", json::array()).size() == 1; })) << status().dump();
  const size_t started_before = log().size();
  wall.advance(890);
  EXPECT_FALSE(shows_block_page(profile, block_page));
  EXPECT_FALSE(logged("Temporary allow expired"));
  EXPECT_EQ(log().find("Distraction started", started_before), std::string::npos);
  wall.advance(12);
  EXPECT_TRUE(eventually([&] { return logged("Temporary allow expired - \"youtube.com\", normal detection resumed"); }))
      << log();
  wall.advance(30);  // past the opening grace
  EXPECT_TRUE(eventually([&] { return log().find("Distraction started", started_before) != std::string::npos; }))
      << log();

  // A marker in a site's own address, not left by the block page, is ignored.
  ASSERT_EQ(invoke("toggle_focus_mode").value("ok", false), true);  // on: the site is parked at once
  EXPECT_TRUE(eventually([&] { return shows_block_page(profile, block_page); })) << log();
  ASSERT_EQ(invoke("toggle_focus_mode").value("ok", false), true);
  answer(profile, block_page, "http://news.example/today", blocked_in_front);
  EXPECT_TRUE(eventually([&] { return status().value("currentDomain", "") == "news.example"; })) << status().dump();
  ASSERT_TRUE(browser.open_tab(for_devtools(site + "&zuvra_work=1")));
  EXPECT_TRUE(eventually([&] { return status().value("currentDomain", "") == "youtube.com"; })) << status().dump();
  std::this_thread::sleep_for(3s);  // a few passes
  EXPECT_FALSE(logged("marked \"youtube.com\" as work"));

  // "This is work": stored as work, and never parked again, in focus mode too.
  ASSERT_EQ(invoke("toggle_focus_mode").value("ok", false), true);
  EXPECT_TRUE(eventually([&] { return shows_block_page(profile, block_page); })) << log();
  ASSERT_EQ(invoke("toggle_focus_mode").value("ok", false), true);
  answer(profile, block_page, site + "&zuvra_work=1", blocked_in_front);
  ASSERT_TRUE(eventually([&] { return logged("Block page: user marked \"youtube.com\" as work"); })) << log();
  ASSERT_EQ(invoke("toggle_focus_mode").value("ok", false), true);
  std::this_thread::sleep_for(3s);  // a few passes in focus mode
  EXPECT_FALSE(shows_block_page(profile, block_page));
  EXPECT_EQ(status().value("currentDomain", ""), "youtube.com");
  ASSERT_TRUE(signal_process(program.pid(), SIGTERM));
  EXPECT_TRUE(program.wait_exit());
  {
    auto db = Storage::open(data / "zuvra.db");
    ASSERT_TRUE(db.ok());
    const auto work = db.value().get_setting("productivity_domains");
    ASSERT_TRUE(work.ok() && work.value());
    EXPECT_NE(work.value()->find("youtube.com"), std::string::npos) << *work.value();
  }
}

// A same-user program posing as the browser extension on the instance socket is refused: a made-up process named
// like a browser that starts this very program as the extension's host, and a client writing the channel's line
// itself. Neither is taken as an extension, so neither can set the tab in front or learn the block page's address.
TEST(ProgramAsHost, AnImpostorOnTheInstanceSocketIsRefused) {
  TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  ProgramLaunch program(home.path(), "/usr/bin:/bin", {"ZUVRA_SHELL=headless", "DISPLAY="});
  ASSERT_TRUE(program.line_after("popup: "));
  const auto data = home / ".local" / "share" / "app.zuvra.desktop";
  auto log = [&] { return read_file(data / "zuvra.log").value_or(""); };

  // "firefox": a shell under a browser's name, in a folder of the user's, starting the real host.
  fs::copy_file("/bin/sh", home / "firefox");
  const std::string origin = "chrome-extension://" + std::string(kChromiumExtensionId) + "/";
  const std::string report = R"({"type":"tab","focused":true,"tab":{"id":1,"windowId":1,"url":"https://made.up/"}})";
  std::string frame(4, '\0');
  const auto length = static_cast<uint32_t>(report.size());
  std::memcpy(frame.data(), &length, 4);
  frame += report;
  const ProcessResult host = run_process(
      {(home / "firefox").string(), "-c", "XDG_RUNTIME_DIR=\"$2\" \"$0\" \"$1\"; true", zuvra_program().string(), origin,
       (home / "run").string()},
      RunOptions{std::chrono::seconds(20), frame});
  EXPECT_TRUE(host.started);
  EXPECT_TRUE(eventually([&] { return log().find("Browser channel refused: the peer's parent is not an installed browser") != std::string::npos; }))
      << log();

  // A client of its own on the socket.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (home / "run" / "app.zuvra.desktop.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string hello = "{\"channel\":\"browser\"}\n";
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  char buf[64];
  ssize_t got = 0;
  std::string answer;
  while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(got));
  ::close(fd);
  EXPECT_LE(answer.size(), 1u) << "nothing but the handshake's byte";
  EXPECT_TRUE(eventually([&] { return log().find("Browser channel refused: the peer is not this program") != std::string::npos; }))
      << log();
  EXPECT_EQ(log().find("Browser extension connected"), std::string::npos) << log();

  ASSERT_TRUE(signal_process(program.pid(), SIGTERM));
  EXPECT_TRUE(program.wait_exit());
}

// The program as a browser starts it, and as a user installs the hosts, without a running instance.
TEST(ProgramAsHost, AnswersInTheBrowsersFramingAndInstallsTheManifests) {
  TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const struct {
    std::string origin;
    std::string error;
  } cases[] = {
      {"chrome-extension://" + std::string(kChromiumExtensionId) + "/", "Zuvra is not running"},
      {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", "this host serves only Zuvra's own extension"},
  };
  for (const auto& c : cases) {
    ProgramLaunch host(home.path(), "/usr/bin:/bin", {}, {c.origin});
    const std::string out = host.all_output();
    const auto status = host.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    ASSERT_GE(out.size(), 4u) << out;
    uint32_t length = 0;
    std::memcpy(&length, out.data(), 4);
    ASSERT_EQ(length, out.size() - 4) << "one frame: " << out;
    EXPECT_EQ(parse_json(out.substr(4)).value_or(json()).value("error", ""), c.error);
  }
  EXPECT_FALSE(fs::exists(home / ".local" / "share" / "app.zuvra.desktop" / "zuvra.db")) << "nothing was started";

  fs::create_directories(home / ".config" / "google-chrome");
  fs::create_directories(home / ".mozilla");
  ProgramLaunch install(home.path(), "/usr/bin:/bin", {}, {"--install-browser-hosts"});
  const std::string said = install.all_output();
  ASSERT_TRUE(install.wait_exit());
  EXPECT_NE(said.find("Google Chrome: written "), std::string::npos) << said;
  EXPECT_NE(said.find("Brave: not installed"), std::string::npos) << said;
  const auto manifest = parse_json(
      read_file(home / ".mozilla" / "native-messaging-hosts" / "app.zuvra.browser_host.json").value_or(""));
  ASSERT_TRUE(manifest) << said;
  EXPECT_EQ(fs::path(manifest->value("path", "")).filename(), "zuvra");
  EXPECT_TRUE(fs::exists(home / ".config" / "google-chrome" / "NativeMessagingHosts" / "app.zuvra.browser_host.json"));
}

// A new user: Chromium and Firefox are installed but were never started, so their folders do not exist yet.
TEST(ProgramAsHost, OnAFreshHomeTheInstalledBrowsersGetTheirManifests) {
  if (!BrowserRun::installed(BrowserRun::Kind::Chromium) || !BrowserRun::installed(BrowserRun::Kind::Firefox)) {
    GTEST_SKIP() << "needs Chromium and Firefox installed";
  }
  TempDir home;
  ProgramLaunch install(home.path(), "/usr/bin:/bin", {}, {"--install-browser-hosts"});
  const std::string said = install.all_output();
  ASSERT_TRUE(install.wait_exit());
  const fs::path chromium = home / ".config/chromium/NativeMessagingHosts/app.zuvra.browser_host.json";
  const fs::path firefox = home / ".mozilla/native-messaging-hosts/app.zuvra.browser_host.json";
  EXPECT_NE(said.find("Chromium: written " + chromium.string() + "\n"), std::string::npos) << said;
  EXPECT_NE(said.find("Firefox: written " + firefox.string() + "\n"), std::string::npos) << said;
  for (const fs::path& file : {chromium, firefox}) {
    const auto manifest = parse_json(read_file(file).value_or(""));
    ASSERT_TRUE(manifest) << file;
    EXPECT_EQ(fs::path(manifest->value("path", "")).filename(), "zuvra") << *manifest;
  }
}

}  // namespace
}  // namespace zuvra::testing
