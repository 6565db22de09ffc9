// The real program with the real Chromium: signed in, with the browser's window in front on a private X server
// (a window carrying the browser's process id, as a window manager would show it). The extension's host is the
// program itself, started by the browser; the page opened in the browser is the site the program sees, and in a
// focus-mode session that distracting site is parked on the block page and comes back when the session ends.
// Runs under with_keyring.sh, so the stored sign-in is read from a real Secret Service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>
#include <thread>

#include "account/account_state.h"
#include "base/files.h"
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

TEST(ProgramWithBrowser, TheTabInFrontIsTheSiteAndAFocusSessionParksItUntilItEnds) {
  if (!XvfbServer::installed() || !BrowserRun::installed(BrowserRun::Kind::Chromium)) GTEST_SKIP();
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);

  FakeBackend backend;
  const FakeTokens tokens = backend.issue_tokens(backend.default_user());
  const auto store = open_secret_service();
  ASSERT_TRUE(store) << "no secret service on the session bus";
  save_session(*store, AccountState{true, backend.default_user().email, tokens.access_token, tokens.refresh_token});

  TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const auto data = home / ".local" / "share" / "app.zuvra.desktop";
  {
    auto db = Storage::open(data / "zuvra.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.value().set_setting("onboarding_complete", "true").ok());
    ASSERT_TRUE(db.value().set_setting("focus_mode", "true").ok());
  }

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
  EXPECT_NE(said.find("Chromium: skipped"), std::string::npos) << said;
  const auto manifest = parse_json(
      read_file(home / ".mozilla" / "native-messaging-hosts" / "app.zuvra.browser_host.json").value_or(""));
  ASSERT_TRUE(manifest) << said;
  EXPECT_EQ(fs::path(manifest->value("path", "")).filename(), "zuvra");
  EXPECT_TRUE(fs::exists(home / ".config" / "google-chrome" / "NativeMessagingHosts" / "app.zuvra.browser_host.json"));
}

}  // namespace
}  // namespace zuvra::testing
