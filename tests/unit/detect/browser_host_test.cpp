// The extension's channel without a browser: the host relaying between a pipe pair (the browser's side) and a
// real single-instance guard (the program's side), fed good and bad messages; and the program's side of the link.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/json.h"
#include "detect/block_page_server.h"
#include "detect/browser_host.h"
#include "detect/browser_link.h"
#include "detect/native_frames.h"
#include "detect/runtime_dir.h"
#include "platform/single_instance.h"
#include "support/http_attack.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kOurOrigin = "chrome-extension://" + std::string(kChromiumExtensionId) + "/";

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void close_write() {
    ::close(write);
    write = -1;
  }
};

// The next message, when one comes within a generous while (else null).
json message_within(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return json();
  std::string frame;
  if (read_frame(fd, frame) != FrameRead::Ok) return json();
  return parse_json(frame).value_or(json());
}

json next_message(int fd) {
  std::string frame;
  EXPECT_EQ(read_frame(fd, frame), FrameRead::Ok);
  return parse_json(frame).value_or(json());
}

TEST(NativeFrames, ReadWhatWasWrittenSkipOversizedFramesAndTellACutStream) {
  Pipe p;
  ASSERT_TRUE(write_frame(p.write, R"({"a":1})"));
  // An oversized frame announced and sent: skipped whole, and the stream goes on.
  const std::string big(100, 'x');
  ASSERT_TRUE(write_frame(p.write, big));
  ASSERT_TRUE(write_frame(p.write, "{}"));
  std::string out;
  EXPECT_EQ(read_frame(p.read, out), FrameRead::Ok);
  EXPECT_EQ(out, R"({"a":1})");
  EXPECT_EQ(read_frame(p.read, out, 10), FrameRead::TooBig);
  EXPECT_EQ(read_frame(p.read, out, 10), FrameRead::Ok);
  EXPECT_EQ(out, "{}");
  // A length with fewer bytes behind it, then the end.
  const std::string cut = frame_bytes("{\"long\":true}").substr(0, 8);
  ASSERT_EQ(::write(p.write, cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
  p.close_write();
  EXPECT_EQ(read_frame(p.read, out), FrameRead::Broken);
  EXPECT_EQ(read_frame(p.read, out), FrameRead::Closed);
}

TEST(BrowserHostCaller, OnlyABrowserStartingTheHostIsOne) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> caller;
  } cases[] = {
      {{kOurOrigin}, kOurOrigin},
      {{kOurOrigin, "--parent-window=0"}, kOurOrigin},
      {{"/home/u/.mozilla/native-messaging-hosts/app.zuvra.browser_host.json", "tabs@zuvra.app"}, "tabs@zuvra.app"},
      {{kOurOrigin, "--version"}, std::nullopt},
      {{"--version"}, std::nullopt},
      {{"relative.json", "tabs@zuvra.app"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_host_caller(c.args), c.caller) << (c.args.empty() ? "" : c.args[0]);
  EXPECT_TRUE(is_our_extension(kOurOrigin));
  EXPECT_TRUE(is_our_extension("tabs@zuvra.app"));
  EXPECT_FALSE(is_our_extension("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"));
}

class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    guard_ = std::make_unique<SingleInstance>(home_ / "run");
    guard_->set_channel_handler([](int fd, int32_t pid) {  // the handshake answered, as for a real browser
      if (write_all(fd, "k")) accept_browser_link(fd, pid);
    });
    ASSERT_EQ(guard_->claim({"test"}, "/", nullptr), SingleInstance::Role::First);
  }
  void TearDown() override {
    close_extension_links();
    guard_.reset();
  }

  // The host on a thread of its own, between `to_host` and `from_host`.
  std::future<int> start_host(const std::string& caller) {
    return std::async(std::launch::async, [this, caller] {
      return run_browser_host(caller, home_ / "run", to_host_.read, from_host_.write);
    });
  }

  TempDir home_;
  std::unique_ptr<SingleInstance> guard_;
  Pipe to_host_, from_host_;
};

TEST_F(BrowserHostTest, BadMessagesAreAnsweredWithAnErrorAndTheRelayGoesOn) {
  auto host = start_host(kOurOrigin);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (extension_links() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(extension_links(), 1u);

  const struct {
    std::string frame;
    std::string error;
  } bad[] = {
      {"not json", "malformed message: not a JSON object"},
      {"[1,2]", "malformed message: not a JSON object"},
      {R"({"tab":{}})", "malformed message: no type"},
      {R"({"type":"shutdown"})", "unknown message type"},
      {R"({"type":"tab","pad":")" + std::string(kMaxFrameBytes, 'x') + "\"}", "message too large"},
  };
  for (const auto& b : bad) {
    ASSERT_TRUE(write_frame(to_host_.write, b.frame) || b.frame.size() > kMaxFrameBytes);
    if (b.frame.size() > kMaxFrameBytes) {  // write_frame refuses to send it: send it raw
      const std::string raw = frame_bytes(b.frame);
      ASSERT_EQ(::write(to_host_.write, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    }
    const json answer = next_message(from_host_.read);
    EXPECT_EQ(answer.value("type", ""), "error");
    EXPECT_EQ(answer.value("error", ""), b.error) << b.frame.substr(0, 40);
  }

  // A good report still reaches the program, the private ones as private.
  ASSERT_TRUE(write_frame(to_host_.write,
                          R"({"type":"tab","focused":true,"tab":{"id":7,"windowId":1,"url":" https://a.example/x ","title":"A"}})"));
  EXPECT_TRUE(wait_for_extension_report(
      [](const ExtensionView& v) { return v.tab && v.tab->url == "https://a.example/x" && v.tab->id == 7; }, 5s));
  ASSERT_TRUE(write_frame(to_host_.write,
                          R"({"type":"tab","focused":true,"tab":{"id":8,"url":"https://b.example/","incognito":true}})"));
  EXPECT_TRUE(wait_for_extension_report([](const ExtensionView& v) { return v.private_window && !v.tab; }, 5s));
  ASSERT_TRUE(write_frame(to_host_.write, R"({"type":"tab","focused":false,"tab":null})"));
  ASSERT_TRUE(write_frame(to_host_.write, R"({"type":"tab","focused":true,"tab":null})"));
  EXPECT_TRUE(wait_for_extension_report([](const ExtensionView& v) { return !v.private_window && !v.tab; }, 5s));

  // The browser closes the channel: the host ends and so does the link.
  to_host_.close_write();
  ASSERT_EQ(host.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(host.get(), 0);
  const auto gone = std::chrono::steady_clock::now() + 5s;
  while (extension_links() != 0 && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(extension_links(), 0u);
}

TEST_F(BrowserHostTest, RestoreListsTheTabsAndSetsBackOnlyParkedOnesWithoutWaitingLong) {
  auto host = start_host(kOurOrigin);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (extension_links() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(extension_links(), 1u);

  // The extension's side: answer the list, then record what comes.
  auto extension = std::async(std::launch::async, [this] {
    const json list = next_message(from_host_.read);
    EXPECT_EQ(list.value("type", ""), "list");
    const json reply = {{"type", "reply"},
                        {"id", list.value("id", -1)},
                        {"tabs", json::array({{{"id", 1}, {"url", "file:///run/zuvra_parked.html#https://x.example/a#b"}},
                                              {{"id", 2}, {"url", "https://parked.example/"}},
                                              {{"id", 3}, {"url", "file:///run/zuvra_parked.html"}}})}};
    EXPECT_TRUE(write_frame(to_host_.write, dump_json(reply)));
    return next_message(from_host_.read);
  });
  const std::vector<std::string> prefixes{"file:///run/zuvra_parked.html"};
  extension_restore([&](std::string_view url) -> std::optional<std::string> {
    if (!url.starts_with(prefixes[0]) || url.find('#') == std::string_view::npos) return std::nullopt;
    return std::string(url.substr(url.find('#') + 1));
  });
  ASSERT_EQ(extension.wait_for(5s), std::future_status::ready);
  const json navigate = extension.get();
  EXPECT_EQ(navigate.value("type", ""), "navigate");
  EXPECT_EQ(navigate.value("tabId", -1), 1);
  EXPECT_EQ(navigate.value("url", ""), "https://x.example/a#b");

  // An extension that never answers holds a restore for the patience given, no longer.
  const auto start = std::chrono::steady_clock::now();
  extension_restore([](std::string_view) { return std::nullopt; }, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  to_host_.close_write();
  EXPECT_EQ(host.wait_for(5s), std::future_status::ready);
}

TEST_F(BrowserHostTest, TheHostServesOnlyOurExtensionAndOnlyARunningInstance) {
  auto foreign = start_host("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/");
  EXPECT_EQ(next_message(from_host_.read).value("error", ""), "this host serves only Zuvra's own extension");
  EXPECT_EQ(foreign.get(), 1);
  EXPECT_EQ(extension_links(), 0u);

  guard_.reset();  // nobody listens any more
  auto alone = start_host(kOurOrigin);
  EXPECT_EQ(next_message(from_host_.read).value("error", ""), "Zuvra is not running");
  EXPECT_EQ(alone.get(), 1);
}

// A browser side that stops reading never holds up the program: commands fail at once when its buffer is full,
// and the link ends (its host would connect again).
TEST(BrowserLink, ACommandThatCannotBeWrittenAtOnceEndsTheLinkInsteadOfWaiting) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  // The "host" is a child of this test, so the "browser" is this test itself, whatever process tree it runs in.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::close(hold[1]);
    char c;
    while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  ASSERT_GT(host, 0);
  accept_browser_link(fds[0], host);
  const auto browser = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(extension_view("Anything", browser));
  int sent = 0;
  while (sent < 100000 && extension_park("Anything", browser, "http://127.0.0.1:1/s/zuvra_parked.html", std::nullopt)) {
    ++sent;
  }
  EXPECT_LT(sent, 100000);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (extension_links() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(extension_links(), 0u);
  EXPECT_FALSE(extension_view("Anything", browser));
  ::close(fds[1]);
  ::close(hold[1]);  // the host child reads end of file and exits
  ::waitpid(host, nullptr, 0);
}

TEST(BrowserHostManifests, EachBrowserGetsItsManifestNamingTheProgramAndOnlyOurExtension) {
  TempDir home;
  fs::create_directories(home / ".config" / "chromium");
  fs::create_directories(home / ".mozilla");
  const auto nothing_installed = [](const std::string&) { return false; };
  const auto lines = install_browser_hosts("/opt/zuvra/zuvra", home.path(), home / ".config", nothing_installed);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("Chromium: written ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Google Chrome: not installed");
  EXPECT_EQ(lines[5].rfind("Firefox: written ", 0), 0u) << lines[5];
  EXPECT_FALSE(fs::exists(home / ".config" / "google-chrome")) << "nothing made for a browser never used";
  const auto chromium = parse_json(read_file(home / ".config/chromium/NativeMessagingHosts/app.zuvra.browser_host.json").value_or(""));
  ASSERT_TRUE(chromium);
  EXPECT_EQ(chromium->value("path", ""), "/opt/zuvra/zuvra");
  EXPECT_EQ(chromium->value("type", ""), "stdio");
  EXPECT_EQ((*chromium)["allowed_origins"], json::array({kOurOrigin}));
  const auto firefox = parse_json(read_file(home / ".mozilla/native-messaging-hosts/app.zuvra.browser_host.json").value_or(""));
  ASSERT_TRUE(firefox);
  EXPECT_EQ((*firefox)["allowed_extensions"], json::array({"tabs@zuvra.app"}));
  EXPECT_FALSE(firefox->contains("allowed_origins"));
}

// A new user installs Zuvra before ever starting a browser: every browser on the system gets its manifest, in
// folders made for it, and the lines say where.
TEST(BrowserHostManifests, InstalledBrowsersNeverStartedGetTheirsToo) {
  TempDir home;
  const auto installed = [](const std::string& program) { return program == "chromium" || program == "firefox-esr"; };
  const auto lines = install_browser_hosts("/opt/zuvra/zuvra", home.path(), home / ".config", installed);
  const fs::path chromium = home / ".config/chromium/NativeMessagingHosts/app.zuvra.browser_host.json";
  const fs::path firefox = home / ".mozilla/native-messaging-hosts/app.zuvra.browser_host.json";
  EXPECT_EQ(lines, (std::vector<std::string>{"Chromium: written " + chromium.string(), "Google Chrome: not installed",
                                             "Brave: not installed", "Microsoft Edge: not installed",
                                             "Vivaldi: not installed", "Firefox: written " + firefox.string()}));
  EXPECT_EQ(parse_json(read_file(chromium).value_or("")).value_or(json()).value("path", ""), "/opt/zuvra/zuvra");
  EXPECT_EQ(parse_json(read_file(firefox).value_or("")).value_or(json()).value("path", ""), "/opt/zuvra/zuvra");
  EXPECT_FALSE(fs::exists(home / ".config" / "google-chrome"));
}

// A link whose reader has closed its socket is never written to again, even by a thread that found the link
// before it ended: the socket's number may already name another file of the program.
TEST(BrowserLink, NothingIsWrittenOnASocketNumberAfterTheLinkClosedIt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int link_fd = fds[0];
  accept_browser_link(link_fd, ::getpid());
  int reused[2] = {-1, -1};
  auto restore = std::async(std::launch::async, [&] {
    extension_restore(
        [&](std::string_view) -> std::optional<std::string> {
          // The link ends meanwhile and its number is taken by the next socket the program opens.
          const auto until = std::chrono::steady_clock::now() + 10s;
          while (::fcntl(link_fd, F_GETFD) != -1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
          EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, reused), 0);
          return "https://site.example/";
        },
        10s);
  });
  const json list = next_message(fds[1]);
  ASSERT_EQ(list.value("type", ""), "list");
  ASSERT_TRUE(write_frame(fds[1], dump_json(json{{"type", "reply"}, {"id", list["id"]}, {"tabs", json::array({json{{"id", 3}, {"url", "http://127.0.0.1:1/s/zuvra_parked.html#https://site.example/"}}})}})));
  ::close(fds[1]);
  ASSERT_EQ(restore.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(reused[0], link_fd) << "the number was not reused; nothing shown";
  char byte = 0;
  EXPECT_EQ(::recv(reused[1], &byte, 1, MSG_DONTWAIT), -1) << "a stray frame reached another socket";
  ::close(reused[0]);
  ::close(reused[1]);
}

// A child process of this test, so a link's "browser" (the host's parent) is this test's own process.
struct HostStandIn {
  pid_t pid = -1;
  HostStandIn() {
    const char* argv[] = {"sleep", "60", nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  }
  ~HostStandIn() {
    if (pid > 0 && signal_process(pid, SIGKILL)) ::waitpid(pid, nullptr, 0);
  }
};

// Two profiles of one browser: one browser process, an extension and a link for each. The profile whose window
// has the focus is the one read and parked, whichever connected last.
TEST(BrowserLink, OfTwoProfilesTheOneWithTheFocusedWindowIsRead) {
  HostStandIn host;
  ASSERT_GT(host.pid, 0);
  const auto browser = static_cast<uint32_t>(::getpid());
  int work[2], home[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, work), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, home), 0);
  accept_browser_link(work[0], host.pid);
  accept_browser_link(home[0], host.pid);
  auto report = [](int fd, bool focused, const std::string& url) {
    json m{{"type", "tab"}, {"focused", focused}, {"tab", focused ? json{{"id", 1}, {"windowId", 1}, {"url", url}} : json()}};
    ASSERT_TRUE(write_frame(fd, dump_json(m)));
  };
  auto reads = [&](const std::string& url) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      const auto v = extension_view("", browser);
      if (v && !v->private_window && v->tab && v->tab->url == url) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  report(work[1], true, "https://docs.example/");
  ASSERT_TRUE(wait_for_extension_report([](const ExtensionView& v) { return v.tab.has_value(); }, 10s));
  report(home[1], false, "");  // the profile that connected last has no window in front
  EXPECT_TRUE(reads("https://docs.example/"));
  EXPECT_TRUE(extension_park("", browser, "http://127.0.0.1:1/s/zuvra_parked.html", std::nullopt));
  EXPECT_EQ(message_within(work[1]).value("type", ""), "park");

  report(home[1], true, "https://video.example/");
  report(work[1], false, "");
  EXPECT_TRUE(reads("https://video.example/"));
  EXPECT_TRUE(extension_park("", browser, "http://127.0.0.1:1/s/zuvra_parked.html", std::nullopt));
  EXPECT_EQ(message_within(home[1]).value("type", ""), "park");
  close_extension_links();
  ::close(work[1]);
  ::close(home[1]);
}

// Only this program, started by an installed browser as its extension's host, may open a browser channel.
TEST(BrowserChannel, AnyOtherProcessIsRefused) {
  HostStandIn other;
  ASSERT_GT(other.pid, 0);
  EXPECT_EQ(browser_host_refusal(other.pid), "the peer is not this program");
  // This very program, but not started as a browser starts its host.
  EXPECT_EQ(browser_host_refusal(::getpid()), "the peer is not the host started for our extension");
  EXPECT_EQ(browser_host_refusal(0), "no peer process");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  accept_browser_channel(fds[0], ::getpid());
  EXPECT_EQ(extension_links(), 0u);
  char byte = 0;
  EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0) << "closed at once";
  ::close(fds[1]);
}

TEST(BlockPageServer, ServesTheTwoFilesOnlyUnderItsSecretAndItsOwnHostName) {
  TempDir dir;
  set_runtime_dir(dir.path());
  write_text(dir / "zuvra_parked.html", "<title>Blocked by Zuvra</title>");
  write_text(dir / "zuvra_state.js", "window.ZUVRA_ACTIVE=true;\n");
  write_text(dir / "other.txt", "private");
  const auto prefix = served_block_page_prefix();
  ASSERT_TRUE(prefix);
  const std::string rest = prefix->substr(std::string("http://127.0.0.1:").size());
  const int port = std::stoi(rest);
  const std::string base = rest.substr(rest.find('/'), rest.rfind('/') - rest.find('/'));  // "/{secret}"
  httplib::Client client("127.0.0.1", port);
  const auto page = client.Get(base + "/zuvra_parked.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<title>Blocked by Zuvra</title>");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  const auto state = client.Get(base + "/zuvra_state.js?v=3");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(state->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  for (const std::string& path : std::vector<std::string>{"/AAAAAAAAAAAAAAAAAAAAAA/zuvra_parked.html", base + "/other.txt", base + "/../other.txt"}) {
    const auto refused = client.Get(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404) << path;
  }
  const auto rebound = client.Get(base + "/zuvra_parked.html", httplib::Headers{{"Host", "attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 404);

  // The next run serves at the same address when it can, so tabs parked now still load then.
  stop_block_page_server();
  EXPECT_EQ(earlier_block_page_prefix(), prefix);
  EXPECT_EQ(served_block_page_prefix(), prefix);
  stop_block_page_server();
}

// Another user floods the block page's server with header lines, heads sent a byte at a time and endless chunked
// bodies: the program stays small and the user's own browser still gets the page all along.
TEST(BlockPageServer, AnotherUsersFloodsLeaveItSmallAndServing) {
  if (!can_attack_as_nobody()) GTEST_SKIP() << "needs root and setpriv to connect as another user";
  TempDir dir;
  set_runtime_dir(dir.path());
  write_text(dir / "zuvra_parked.html", "<title>Blocked by Zuvra</title>");
  const auto prefix = served_block_page_prefix();
  ASSERT_TRUE(prefix);
  const std::string rest = prefix->substr(std::string("http://127.0.0.1:").size());
  const int port = std::stoi(rest);
  const std::string path = rest.substr(rest.find('/'));
  for (const char* mode : {"headers", "slow", "chunked"}) {
    const AttackSeen seen = attack_as_nobody(mode, port, path, [&] {
      httplib::Client own("127.0.0.1", port);
      own.set_read_timeout(20, 0);
      const auto page = own.Get(path);
      return page && page->status == 200;
    });
    EXPECT_TRUE(seen.ran) << mode;
    EXPECT_GT(seen.asked, 0) << mode;
    EXPECT_EQ(seen.answered, seen.asked) << mode;
    EXPECT_LT(seen.rss_growth_kib, 100 * 1024) << mode;
  }
  stop_block_page_server();
}

}  // namespace
}  // namespace zuvra::testing
