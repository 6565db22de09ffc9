/*
 * Drives the bridge over real loopback connections: requests arrive by HTTP, their commands run on
 * the thread inside shell.run(), and the result returns as JSON. A window's address carries a
 * token, and that token tells the bridge which window is asking and so what it may do. Events
 * travel the other way, from emit() to the pages that hold an event stream open. The BridgeTest
 * fixture runs the loop on a thread of its own for the length of a test, while LoopEnd leaves
 * running it to tests in which the loop ends early.
 */
#include "shell/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/headless_shell.h"
#include "shell/app_config.h"
#include "support/http_attack.h"

namespace zuvra {
namespace {

// Waits for a condition another thread brings about; fails the test after a generous bound.
template <class F>
bool eventually(F f) {
  // Ten thousand tries with a sleep of at least 1 ms give ten seconds or more. The result is false
  // after that, and the caller's assertion makes it a failure.
  for (int i = 0; i < 10000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    // Reading the argument comes first: a missing or wrongly typed "text" throws before runs is
    // raised, so runs counts the calls that got past their arguments.
    commands.add("echo", [this](CommandCall& c) {
      const std::string text = c.arg<std::string>("text");
      ++runs;
      if (std::this_thread::get_id() != loop.get_id()) off_main = true;
      // in_flight is above 1 just when another echo is between the increment and the decrement;
      // the 200 µs sleep keeps that span long enough for an overlap to show.
      if (++in_flight > 1) overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --in_flight;
      return ordered_json(text);
    });
    commands.add("nothing", [this](CommandCall&) {
      ++runs;
      return ordered_json(nullptr);
    });
    // The commands are registered before the bridge takes requests, and the shell is connected
    // before its loop starts, so no request meets a half-built setup.
    bridge.start();
    connect_headless(shell, bridge);
    loop = std::thread([this] { shell.run(); });
  }
  ~BridgeTest() override {
    // The loop has to be asked to end before join(), which would otherwise wait for good, and
    // destroying a joinable thread would end the process. The bridge stops last, while the members
    // it refers to still exist.
    shell.request_exit(0);
    loop.join();
    bridge.stop();
  }

  // Opens a window and returns the token its address carries.
  std::string open(const std::string& label) {
    WindowOptions w;
    w.label = label;
    w.page = "index.html?mode=x";
    // Closing a window of the same label first makes the next line open a new one with a new
    // token. On the first call for a label there is nothing to close.
    shell.close_window(label);
    shell.create_window(w);
    const std::string url = shell.window(label)->url;
    // The page already has a query, so the token must be joined with "&" and not with a second
    // "?".
    EXPECT_TRUE(url.starts_with(bridge.origin() + "/index.html?mode=x&token=")) << url;
    return url.substr(url.find("token=") + 6);
  }

  httplib::Result invoke(const std::string& token, const std::string& body, httplib::Headers extra = {}) {
    httplib::Client cli("127.0.0.1", bridge.port());
    httplib::Headers h = {{"X-Zuvra-Token", token}};
    // Headers is a multimap, so extra entries are added beside the token and do not replace it.
    h.insert(extra.begin(), extra.end());
    return cli.Post("/ipc/invoke", h, body, "application/json");
  }

  // Declared in the order of dependence: app refers to shell, and bridge to app and commands, so
  // each is built after what it uses and destroyed before it.
  HeadlessShell shell;
  App app{shell};
  Dispatcher commands;
  Bridge bridge{app, commands};
  std::thread loop;
  std::atomic<int> runs{0};
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> off_main{false};
};

TEST_F(BridgeTest, AnswersWithTheValueOrTheRejection) {
  const std::string token = open("popup");
  struct Case {
    const char* body;
    const char* answer;
  };
  // A command that fails still answers with status 200; the failure shows in "ok" and "error".
  // Unknown keys such as "extra" are ignored, and command names are matched by case.
  const Case cases[] = {
      {R"({"cmd":"echo","args":{"text":"hi","extra":1}})", R"({"ok":true,"value":"hi"})"},
      {R"({"cmd":"nothing"})", R"({"ok":true,"value":null})"},
      {R"({"cmd":"echo","args":{}})",
       R"({"ok":false,"error":"invalid args `text` for command `echo`: command echo missing required key text"})"},
      {R"({"cmd":"echo","args":{"text":5}})",
       R"({"ok":false,"error":"invalid args `text` for command `echo`: invalid type: integer `5`, expected a string"})"},
      {R"({"cmd":"Echo","args":{"text":"hi"}})", R"({"ok":false,"error":"command Echo not found"})"},
      {R"({"cmd":"shell:nope"})", R"({"ok":false,"error":"command shell:nope not found"})"},
  };
  for (const Case& c : cases) {
    auto res = invoke(token, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.answer) << c.body;
  }
  // Two of the six ran: the first echo and "nothing". The others failed on their arguments or
  // their name.
  EXPECT_EQ(runs, 2);
}

TEST_F(BridgeTest, RunsCommandsOnTheMainThreadOneAtATime) {
  const std::string token = open("popup");
  std::vector<std::thread> clients;
  std::atomic<int> right{0};
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Every text is different, from 0 up to 509 for t = 5 and i = 9, so an answer delivered to
        // the wrong client would not count as right.
        const std::string text = std::to_string(t * 100 + i);
        auto res = invoke(token, R"({"cmd":"echo","args":{"text":")" + text + R"("}})");
        if (res && res->body == R"({"ok":true,"value":")" + text + R"("})") ++right;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(right, 60);
  EXPECT_EQ(runs, 60);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(off_main);
}

TEST_F(BridgeTest, RefusesRequestsThatDoNotComeFromItsPages) {
  const std::string token = open("popup");
  const std::string port = std::to_string(bridge.port());
  const std::string body = R"({"cmd":"nothing"})";
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string content_type;
    std::string body;
    int status;
  };
  // The status tells which check refused the request: 403 for token or origin, 421 for the host,
  // 415 for the content type, and 400 for a body that is no command or for a header sent twice.
  const std::vector<Case> cases = {
      {"no token", {}, "application/json", body, 403},
      {"wrong token", {{"X-Zuvra-Token", std::string(token.size(), '0')}}, "application/json", body, 403},
      {"token of another length", {{"X-Zuvra-Token", token + "0"}}, "application/json", body, 403},
      {"foreign origin", {{"X-Zuvra-Token", token}, {"Origin", "http://evil.example"}}, "application/json", body, 403},
      {"origin on another port", {{"X-Zuvra-Token", token}, {"Origin", "http://127.0.0.1:1"}}, "application/json", body,
       403},
      {"null origin", {{"X-Zuvra-Token", token}, {"Origin", "null"}}, "application/json", body, 403},
      {"wrong host", {{"X-Zuvra-Token", token}, {"Host", "localhost:" + port}}, "application/json", body, 421},
      {"rebound name", {{"X-Zuvra-Token", token}, {"Host", "evil.example:" + port}}, "application/json", body, 421},
      {"form post", {{"X-Zuvra-Token", token}}, "application/x-www-form-urlencoded", "cmd=nothing", 415},
      {"text body", {{"X-Zuvra-Token", token}}, "text/plain", body, 415},
      {"not JSON", {{"X-Zuvra-Token", token}}, "application/json", "{cmd:", 400},
      {"no command", {{"X-Zuvra-Token", token}}, "application/json", R"({"args":{}})", 400},
      {"two hosts", {{"X-Zuvra-Token", token}, {"Host", "127.0.0.1:" + port}, {"Host", "evil.example:" + port}},
       "application/json", body, 400},
      {"two origins", {{"X-Zuvra-Token", token}, {"Origin", bridge.origin()}, {"Origin", "http://evil.example"}},
       "application/json", body, 400},
  };
  httplib::Client cli("127.0.0.1", bridge.port());
  for (const Case& c : cases) {
    auto res = cli.Post("/ipc/invoke", c.headers, c.body, c.content_type.c_str());
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // Without this header a browser does not let a page of another origin read the answer. The
    // content policy is expected on refusals as well.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.what;
    EXPECT_TRUE(res->has_header("Content-Security-Policy")) << c.what;
  }
  // The commands themselves were not reached by any of the refused requests.
  EXPECT_EQ(runs, 0);

  // The page's own origin is fine, and so is a client that sends none.
  auto ok = invoke(token, body, {{"Origin", bridge.origin()}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(runs, 1);

  // Opening the window again issues a new token; the old one stops working.
  const std::string fresh = open("popup");
  // open() closed the first popup window, and its token went with it; the same label with the old
  // token now gets 403.
  EXPECT_NE(fresh, token);
  EXPECT_EQ(invoke(token, body)->status, 403);
  EXPECT_EQ(invoke(fresh, body)->status, 200);
}

TEST_F(BridgeTest, ShellCommandsFollowTheWindowsPermissions) {
  const std::string popup = open("popup");
  const std::string onboarding = open("onboarding");
  const std::string overlay = open("break-overlay-0");
  const std::string toast = open("toast");
  struct Case {
    // Refers to one of the four token strings above, which outlive the table.
    const std::string& token;
    const char* cmd;
    const char* answer;
  };
  // Two kinds of refusal appear for updater_install: the popup may call it but the check found no
  // update, while onboarding lacks the permission. The row that closes onboarding comes last,
  // after the other row that needs its token.
  const Case cases[] = {
      {popup, "shell:app_version", R"({"ok":true,"value":"0.8.4"})"},
      {overlay, "shell:app_version", R"({"ok":true,"value":"0.8.4"})"},
      {toast, "shell:app_version", R"({"ok":false,"error":"shell:app_version not allowed for window toast"})"},
      {popup, "shell:updater_check", R"({"ok":true,"value":null})"},
      {popup, "shell:updater_install", R"({"ok":false,"error":"no update available"})"},
      {onboarding, "shell:updater_install",
       R"({"ok":false,"error":"shell:updater_install not allowed for window onboarding"})"},
      {popup, "shell:start_dragging", R"({"ok":true,"value":null})"},
      {overlay, "shell:start_dragging",
       R"({"ok":false,"error":"shell:start_dragging not allowed for window break-overlay-0"})"},
      {overlay, "shell:close_window",
       R"({"ok":false,"error":"shell:close_window not allowed for window break-overlay-0"})"},
      {toast, "shell:close_window", R"({"ok":false,"error":"shell:close_window not allowed for window toast"})"},
      {onboarding, "shell:close_window", R"({"ok":true,"value":null})"},
  };
  for (const Case& c : cases) {
    auto res = invoke(c.token, std::string(R"({"cmd":")") + c.cmd + R"("})");
    ASSERT_TRUE(res) << c.cmd;
    EXPECT_EQ(res->body, c.answer) << c.cmd;
  }
  // close_window acts on the window that asks: onboarding is gone, and the two windows that were
  // refused are still open.
  EXPECT_FALSE(shell.has_window("onboarding"));
  EXPECT_TRUE(shell.has_window("break-overlay-0"));
  EXPECT_TRUE(shell.has_window("toast"));
}

TEST_F(BridgeTest, DeeplyNestedArgumentsAreRefusedAndTheProgramGoesOn) {
  const std::string token = open("popup");
  // 100,000 opening and as many closing brackets make about 200 KB of well-formed JSON, so depth
  // and not syntax is the reason for the 400. A parser that recursed for each level could run out
  // of stack.
  const size_t depth = 100'000;
  const std::string body = R"({"cmd":"echo","args":{"text":"x","deep":)" + std::string(depth, '[') +
                           std::string(depth, ']') + "}}";
  auto res = invoke(token, body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("nested too deep"), std::string::npos) << res->body;
  EXPECT_EQ(runs, 0);
  // The crash this test rules out would take the whole process with it, so a normal call
  // afterwards shows that the bridge still works.
  auto after = invoke(token, R"({"cmd":"echo","args":{"text":"still here"}})");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"ok":true,"value":"still here"})");
}

// A plain connection to the bridge, as a hostile local client makes it.
struct RawConnection {
  // Stays or becomes -1 when there is no connection; the tests assert fd >= 0 before they send.
  int fd = -1;
  explicit RawConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConnection() {
    if (fd >= 0) ::close(fd);
  }
  // MSG_NOSIGNAL turns a connection closed by the bridge into a false result; without it SIGPIPE
  // would end the test process. A partial send counts as success.
  bool send(const std::string& text) const { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) > 0; }
  // The first line the bridge answers, or "" when it closed or said nothing within a while.
  std::string status_line() const {
    std::string got;
    while (got.find("\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      // The 20 seconds apply to each wait for data, not to the whole line.
      if (::poll(&p, 1, 20'000) <= 0) return "";
      char c[256];
      const ssize_t n = ::recv(fd, c, sizeof(c), 0);
      if (n <= 0) return "";
      got.append(c, static_cast<size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }
};

// Clients that never finish their headers are let go: an invoke still gets through while they keep trickling.
TEST_F(BridgeTest, SlowHeadersCannotHoldTheWorkers) {
  const std::string token = open("popup");
  std::vector<std::unique_ptr<RawConnection>> slow;
  // Forty clients send a request line but not the empty line that ends the headers, so each head
  // stays unfinished.
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(bridge.port()));
    ASSERT_GE(slow.back()->fd, 0);
    slow.back()->send("POST /ipc/invoke HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int line = 0; !done; ++line) {
      // One more header line every 300 ms keeps the connections active, so an idle timeout longer
      // than that would not end them.
      for (auto& c : slow) c->send("X-Line-" + std::to_string(line) + ": 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  httplib::Client cli("127.0.0.1", bridge.port());
  cli.set_read_timeout(30, 0);
  auto res = cli.Post("/ipc/invoke", {{"X-Zuvra-Token", token}}, R"({"cmd":"echo","args":{"text":"through"}})",
                      "application/json");
  // The trickle goes on until the invoke has its answer. The thread is joined before the
  // assertions, because a failed ASSERT_ returns and would destroy a thread that is still
  // joinable.
  done = true;
  trickle.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"value":"through"})");
}

// A request without a page's token is refused from its head: its body, however framed, is never read.
TEST_F(BridgeTest, ABodyWithoutATokenIsRefusedBeforeItIsRead) {
  // One framing gives no length at all, the other announces 300 MB. No body byte is sent in either
  // case, so a bridge that waited for the body could not answer 403 here.
  for (const std::string framing : {"Transfer-Encoding: chunked\r\n", "Content-Length: 300000000\r\n"}) {
    RawConnection c(bridge.port());
    ASSERT_GE(c.fd, 0);
    c.send("POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
           "\r\nContent-Type: application/json\r\n" + framing + "\r\n");
    EXPECT_EQ(c.status_line(), "HTTP/1.1 403 Forbidden") << framing;
  }
}

// Another user floods the bridge with header lines, heads sent a byte at a time and endless chunked bodies: the
// program stays small and its pages are answered all along.
TEST_F(BridgeTest, AnotherUsersFloodsLeaveItSmallAndAnswering) {
  if (!testing::can_attack_as_nobody()) GTEST_SKIP() << "needs root and setpriv to connect as another user";
  const std::string token = open("popup");
  for (const char* mode : {"headers", "slow", "chunked"}) {
    // The lambda is the probe: one ordinary invoke made for the flood helper, true when the right
    // answer came back.
    const testing::AttackSeen seen = testing::attack_as_nobody(mode, bridge.port(), "/ipc/invoke", [&] {
      auto res = invoke(token, R"({"cmd":"echo","args":{"text":"answered"}})");
      return res && res->body == R"({"ok":true,"value":"answered"})";
    });
    EXPECT_TRUE(seen.ran) << mode;
    // Without this, a run in which the probe was not called would pass the next check as 0 == 0.
    EXPECT_GT(seen.asked, 0) << mode;
    EXPECT_EQ(seen.answered, seen.asked) << mode;
    // The limit is 100 MiB, given in KiB as 102,400.
    EXPECT_LT(seen.rss_growth_kib, 100 * 1024) << mode;
  }
}

// Event streams take a few workers a window; more are refused at once and invokes are still answered.
TEST_F(BridgeTest, ManyEventStreamsLeaveWorkersForInvokes) {
  const std::string token = open("popup");
  std::vector<std::unique_ptr<RawConnection>> streams;
  // All hundred streams use the popup's one token, so they count against the same window.
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<RawConnection>(bridge.port()));
    ASSERT_GE(streams.back()->fd, 0);
    streams.back()->send("GET /ipc/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
                         "\r\nX-Zuvra-Token: " + token + "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // within the listen backlog
  }
  // The streams are still open at this point, since their connections live in the vector until the
  // test ends.
  auto res = invoke(token, R"({"cmd":"echo","args":{"text":"answered"}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"value":"answered"})");
  int served = 0, refused = 0;
  for (auto& c : streams) {
    const std::string line = c->status_line();
    if (line == "HTTP/1.1 200 OK") ++served;
    if (line.starts_with("HTTP/1.1 429")) ++refused;
  }
  // The window is served 4 streams and the other 96 get 429. The two numbers add up to 100, so no
  // stream was left without an answer.
  EXPECT_EQ(served, 4);
  EXPECT_EQ(refused, 96);
}

// Reads the event stream until `count` events came, or the stream ends.
std::vector<ordered_json> read_events(int port, const std::string& token, size_t count, int* status) {
  std::vector<ordered_json> out;
  std::string buffer;
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30, 0);
  auto res = cli.Get("/ipc/events", {{"X-Zuvra-Token", token}}, [&](const char* data, size_t len) {
    buffer.append(data, len);
    size_t end;
    // An empty line ends an event, and a chunk may hold several events or part of one. From "data:
    // 1\n\ndata: 2" the loop takes the first event and leaves "data: 2" in the buffer until its
    // own empty line comes.
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      const std::string block = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      // Blocks that do not begin with "data: " are dropped; the prefix is 6 characters long.
      if (block.starts_with("data: ")) out.push_back(ordered_json::parse(block.substr(6)));
    }
    // Returning false makes httplib cancel the request. All complete events of the chunk were
    // parsed before, so out can hold more than count.
    return out.size() < count;
  });
  // A request cancelled by the receiver has no response object, only Error::Canceled, and is
  // reported as 200. Any other failure gives -1.
  if (status) *status = res ? res->status : (res.error() == httplib::Error::Canceled ? 200 : -1);
  return out;
}

TEST_F(BridgeTest, EventsFromManyThreadsReachPagesAndListenersInOrder) {
  const std::string token = open("popup");
  std::atomic<int> heard{0};
  shell.listen("tick", [&](const ordered_json&) { ++heard; });
  // The thread number -1 marks this event, so the check on t below recognises it if a page
  // receives it after all.
  shell.emit("tick", {{"thread", -1}, {"n", 0}});  // before any page listens: not kept for later

  constexpr int kThreads = 4, kEach = 50;
  int status = 0;
  std::vector<ordered_json> got;
  std::thread reader([&] { got = read_events(bridge.port(), token, kThreads * kEach, &status); });
  // Events are not kept for a page that connects later, so the emitters must wait until the reader
  // is subscribed.
  ASSERT_TRUE(eventually([&] { return bridge.subscribers() == 1; }));

  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&, t] {
      for (int n = 1; n <= kEach; ++n) app.emit("tick", ordered_json{{"thread", t}, {"n", n}});
    });
  }
  for (auto& e : emitters) e.join();
  reader.join();

  EXPECT_EQ(status, 200);
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  // Order is promised within a thread, not between threads. The sequence 0:1, 1:1, 0:2 passes,
  // while 0:1 followed by 0:3 fails because last[0] + 1 is 2; a lost or doubled event shows the
  // same way.
  std::vector<int> last(kThreads, 0);
  for (const ordered_json& e : got) {
    ASSERT_EQ(e["event"], "tick");
    const int t = e["payload"]["thread"];
    ASSERT_GE(t, 0) << "an event from before the page connected";
    EXPECT_EQ(e["payload"]["n"].get<int>(), last[t] + 1) << "thread " << t;
    last[t] = e["payload"]["n"];
  }
  // The listener was there from the start, so it heard 4 × 50 = 200 events and the early one, 201
  // in all.
  EXPECT_EQ(heard, kThreads * kEach + 1);
  // The bridge learns of the reader's departure some time after the reader returns, hence the
  // wait.
  EXPECT_TRUE(eventually([&] { return bridge.subscribers() == 0; }));
}

// "expand" sent while no page of the popup listens (its web view is new) reaches the next popup page that connects,
// once, and before anything newer; other windows and later pages do not hear it again.
TEST_F(BridgeTest, AnExpandNoPopupPageHeardReachesTheNextPopupPage) {
  const std::string popup = open("popup");
  const std::string onboarding = open("onboarding");
  app.emit("expand", nullptr);
  app.emit("tick", 1);  // not kept for later

  std::vector<ordered_json> other;
  // Onboarding connects first on purpose: if the kept "expand" went to whichever page came next,
  // this reader would get it instead of tick 2.
  std::thread other_reader([&] { other = read_events(bridge.port(), onboarding, 1, nullptr); });
  ASSERT_TRUE(eventually([&] { return bridge.subscribers() == 1; }));
  std::vector<ordered_json> first;
  std::thread first_reader([&] { first = read_events(bridge.port(), popup, 2, nullptr); });
  // Both readers must be subscribed before tick 2 goes out, or one of them would miss it.
  ASSERT_TRUE(eventually([&] { return bridge.subscribers() == 2; }));
  app.emit("tick", 2);
  app.emit("tick", 3);  // what the first reader would read next had it not heard "expand"
  first_reader.join();
  other_reader.join();
  ASSERT_GE(first.size(), 2u);  // a read may bring more than asked for
  // The popup's reader gets the kept "expand" ahead of tick 2, although it connected long after
  // the event was sent.
  EXPECT_EQ(first[0]["event"], "expand");
  EXPECT_EQ(first[1], (ordered_json{{"event", "tick"}, {"payload", 2}}));
  ASSERT_GE(other.size(), 1u);
  EXPECT_EQ(other[0], (ordered_json{{"event", "tick"}, {"payload", 2}}));

  // The old streams must be gone first; otherwise the wait for one subscriber below could be met
  // by a stream that is closing.
  ASSERT_TRUE(eventually([&] { return bridge.subscribers() == 0; }));
  std::vector<ordered_json> again;
  std::thread again_reader([&] { again = read_events(bridge.port(), popup, 1, nullptr); });
  ASSERT_TRUE(eventually([&] { return bridge.subscribers() == 1; }));
  app.emit("tick", 4);
  again_reader.join();
  ASSERT_GE(again.size(), 1u);
  // Had "expand" been kept a second time, it would come first here, with a null payload.
  EXPECT_EQ(again[0]["payload"], 4);  // heard once only
}

TEST_F(BridgeTest, OnlyWindowsThatMayListenGetTheEventStream) {
  const std::string toast = open("toast");
  int status = 0;
  // The toast's token belongs to a window, but one without the Events permission; "nope" belongs
  // to no window. Both are refused with 403.
  EXPECT_TRUE(read_events(bridge.port(), toast, 1, &status).empty());
  EXPECT_EQ(status, 403);
  EXPECT_TRUE(read_events(bridge.port(), "nope", 1, &status).empty());
  EXPECT_EQ(status, 403);
}

TEST_F(BridgeTest, ServesThePageWithItsPathFallback) {
  httplib::Client cli("127.0.0.1", bridge.port());
  // No window was given this token, yet the page is served: loading a page needs no token, unlike
  // the calls under /ipc/.
  auto page = cli.Get("/index.html?token=abc");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  auto other = cli.Get("/settings/general");
  ASSERT_TRUE(other);
  // A path that names no page of its own gets the index page, so addresses inside the page can be
  // loaded directly.
  EXPECT_EQ(other->body, page->body);
  // The fallback does not reach /ipc/: a GET for the invoke path is 404, not the page.
  auto ipc = cli.Get("/ipc/invoke");
  ASSERT_TRUE(ipc);
  EXPECT_EQ(ipc->status, 404);
  // The host check covers pages as well as commands.
  auto rebound = cli.Get("/index.html", {{"Host", "attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);
}

}  // namespace
}  // namespace zuvra

namespace zuvra {
namespace {

// Without the fixture: these end the main loop themselves.
struct LoopEnd {
  HeadlessShell shell;
  App app{shell};
  Dispatcher commands;
  Bridge bridge{app, commands};
  std::string token;
  LoopEnd() {
    bridge.start();
    connect_headless(shell, bridge);
    // No loop is running yet, so the window is created on the test's own thread and the token is
    // ready before the test starts shell.run().
    shell.create_window(popup_window_options());
    const std::string url = shell.window("popup")->url;
    token = url.substr(url.find("token=") + 6);
  }
  std::string invoke(const std::string& cmd) {
    httplib::Client cli("127.0.0.1", bridge.port());
    auto res = cli.Post("/ipc/invoke", {{"X-Zuvra-Token", token}}, R"({"cmd":")" + cmd + R"("})", "application/json");
    return res ? res->body : "no answer";
  }
};

TEST(BridgeLoopEnd, QuitIsAnsweredBeforeTheLoopEnds) {
  LoopEnd t;
  // The command asks for the end of the loop from within the loop, so its own answer must still be
  // handed over before run() returns.
  t.commands.add("quit", [&t](CommandCall&) {
    t.shell.request_exit(0);
    return ordered_json(nullptr);
  });
  // Starts at -1 so that the 0 checked below must come from run().
  int code = -1;
  std::thread loop([&] { code = t.shell.run(); });
  EXPECT_EQ(t.invoke("quit"), R"({"ok":true,"value":null})");
  loop.join();
  EXPECT_EQ(code, 0);
  // With the loop gone no thread would take the command, so the bridge has to reject the call and
  // not wait for it.
  EXPECT_EQ(t.invoke("quit"), R"({"ok":false,"error":"the program is closing"})") << "no loop runs commands now";
}

TEST(BridgeLoopEnd, AFailureOnTheMainThreadEndsTheLoopAndTheCallIsAnswered) {
  LoopEnd t;
  // Unlike the argument errors above, this exception does not become the answer: it leaves run(),
  // and the client gets the general message without its text.
  t.commands.add("boom", [](CommandCall&) -> ordered_json { throw std::runtime_error("tracker lock"); });
  std::string stopped_with;
  std::thread loop([&] {
    // The exception has to be caught on this thread, since one that leaves a std::thread's
    // function ends the process.
    try {
      t.shell.run();
    } catch (const std::runtime_error& e) {
      stopped_with = e.what();
    }
  });
  EXPECT_EQ(t.invoke("boom"), R"({"ok":false,"error":"the program is closing"})");
  // Joining first makes it sound to read stopped_with, which the loop's thread writes without a
  // lock.
  loop.join();
  EXPECT_EQ(stopped_with, "tracker lock");
}

}  // namespace
}  // namespace zuvra
