// The extension in the real browsers from Debian, headless, against this program's own code: the host is the
// built `zuvra` program, started by the browser; the running instance is the test itself (its single-instance
// guard, its extension links). A page opened in the browser becomes the tab in front; a distracting tab is parked
// on the block page (served on 127.0.0.1) and comes back; a private window is never reported.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/files.h"
#include "browser_run.h"
#include "fakes/desktop/desktop.h"
#include "fakes/xvfb/xvfb.h"
#include "detect/block_page.h"
#include "detect/block_page_server.h"
#include "detect/browser_link.h"
#include "detect/browser_tabs.h"
#include "detect/parking.h"
#include "detect/runtime_dir.h"
#include "detect/tab_restore.h"
#include "platform/accessibility.h"
#include "platform/single_instance.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sites the browser reaches on 127.0.0.1: every address is answered with a page titled after its path.
class Sites {
 public:
  Sites() {
    server_.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<!doctype html><title>Page " + req.path + "</title><p>hello", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Sites() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

class ExtensionTest : public ::testing::TestWithParam<BrowserRun::Kind> {
 protected:
  void SetUp() override {
    if (!BrowserRun::installed(GetParam())) GTEST_SKIP() << "browser not installed";
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    fs::create_directories(home_ / "blocks");
    fs::permissions(home_ / "blocks", fs::perms::owner_all);
    set_runtime_dir(home_ / "blocks");
    reset_block_state();
    guard_ = std::make_unique<SingleInstance>(home_ / "run");
    guard_->set_channel_handler([](int fd, int32_t pid) {  // the handshake answered, as for a real browser
      if (write_all(fd, "k")) accept_browser_link(fd, pid);
    });
    ASSERT_EQ(guard_->claim({"test"}, "/", nullptr), SingleInstance::Role::First) << guard_->error();
  }
  void TearDown() override {
    wait_for_tab_restores();
    close_extension_links();
    stop_block_page_server();
    guard_.reset();
  }

  const char* app() const { return GetParam() == BrowserRun::Kind::Chromium ? "Chromium" : "Firefox ESR"; }

  // Deadlines, not timings: a browser on a busy machine may take a minute to start and load the extension.
  static constexpr auto kPatience = 120s;

  static bool shows(const std::string& url, std::chrono::milliseconds patience = kPatience) {
    return wait_for_extension_report([&](const ExtensionView& v) { return v.tab && v.tab->url == url; }, patience);
  }

  TempDir home_;
  Sites sites_;
  std::unique_ptr<SingleInstance> guard_;
};

TEST_P(ExtensionTest, TheTabInFrontIsReportedParkedAndRestored) {
  const std::string page = sites_.url("/watch?v=1");
  BrowserRun browser(GetParam(), home_.path(), home_ / "run", {page});
  ASSERT_GT(browser.pid(), 0);
  ASSERT_TRUE(shows(page)) << browser.log();

  // Read as the detection pass reads it (once the page has its title): the browser's name leads to its extension.
  ASSERT_TRUE(wait_for_extension_report(
      [](const ExtensionView& v) { return v.tab && v.tab->title == "Page /watch"; }, kPatience));
  auto none = make_accessibility_source();
  const TabInfo tab = browser_tab_info(app(), 0, *none);
  EXPECT_EQ(tab.url, page);
  EXPECT_EQ(tab.title, "Page /watch");
  EXPECT_FALSE(browser_is_private(app()));
  EXPECT_TRUE(extension_connected(app()));

  // Parked: the tab shows the block page, served on 127.0.0.1, with its own address in the fragment.
  EXPECT_EQ(close_distraction(app(), page + "&zuvra5=1", std::nullopt, true, true, nullptr), ParkOutcome::Parked);
  const auto prefix = running_block_page_prefix();
  ASSERT_TRUE(prefix);
  ASSERT_TRUE(shows(*prefix + "#" + page)) << browser.log();
  EXPECT_TRUE(wait_for_extension_report(
      [](const ExtensionView& v) { return v.tab && v.tab->title == "Blocked by Zuvra"; }, kPatience));

  // Released: the tab goes back to where it was.
  restore_domain_tab("127.0.0.1");
  EXPECT_TRUE(shows(page)) << browser.log();

  // Parked again and all blocking ended.
  EXPECT_EQ(close_distraction(app(), page, std::nullopt, false, false, nullptr), ParkOutcome::Parked);
  ASSERT_TRUE(shows(*prefix + "#" + page));
  restore_blocked_tabs();
  EXPECT_TRUE(shows(page)) << browser.log();
}

TEST_P(ExtensionTest, APrivateWindowIsNeverReported) {
  const std::string secret = sites_.url("/private-page");
  const bool chromium = GetParam() == BrowserRun::Kind::Chromium;
  BrowserRun browser(GetParam(), home_.path(), home_ / "run", chromium ? std::vector<std::string>{secret} : std::vector<std::string>{"--private-window", secret},
                     chromium ? std::vector<std::string>{"--incognito"} : std::vector<std::string>{});
  ASSERT_GT(browser.pid(), 0);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (extension_links() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(extension_links(), 1u) << browser.log();

  // The page loads in the private window; the extension, not allowed there, never tells its address.
  EXPECT_FALSE(shows(secret, 5s));
  auto none = make_accessibility_source();
  EXPECT_FALSE(browser_tab_info(app(), 0, *none).url);
}

// On a desktop: the page a fresh browser opens with is read as soon as the extension connects, and a link that
// another program hands the running browser (as `xdg-open` does for a link clicked in a chat or mail application)
// is read when it brings the browser to the front, though the browser had lost the focus to that program.
TEST_P(ExtensionTest, ALinkHandedOverByAnotherProgramIsRead) {
  if (!XvfbServer::installed() || !have_program("openbox") || !have_program("xdotool") ||
      !have_program("xmessage")) {
    GTEST_SKIP() << "needs Xvfb, openbox, xdotool and xmessage";
  }
  XvfbServer server;
  ASSERT_TRUE(server.start());
  DisplayChild wm({"openbox", "--sm-disable"}, server.display());
  ASSERT_TRUE(wm.started());
  const std::string first = sites_.url("/first");
  const std::string second = sites_.url("/second");
  BrowserRun browser(GetParam(), home_.path(), home_ / "run", {first}, {}, server.display());
  ASSERT_GT(browser.pid(), 0);
  ASSERT_TRUE(shows(first)) << browser.log();

  // The other program's window takes the focus (the browser may not tell of it: Chromium does not), then hands
  // the browser a link.
  DisplayChild chat({"xmessage", "-name", "chat", "a link"}, server.display());
  ASSERT_TRUE(eventually(
      [&] {
        return run_on_display(
            {"xdotool", "search", "--onlyvisible", "--classname", "chat", "windowactivate", "--sync"},
            server.display());
      },
      kPatience));
  ASSERT_TRUE(browser.hand_link(second)) << browser.log();
  EXPECT_TRUE(shows(second)) << browser.log();
}

INSTANTIATE_TEST_SUITE_P(Browsers, ExtensionTest,
                         ::testing::Values(BrowserRun::Kind::Chromium, BrowserRun::Kind::Firefox),
                         [](const ::testing::TestParamInfo<BrowserRun::Kind>& p) { return p.param == BrowserRun::Kind::Chromium ? "Chromium" : "Firefox"; });

}  // namespace
}  // namespace zuvra::testing
