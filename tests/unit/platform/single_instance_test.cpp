/*
 * Exercises the guard that hands later launches to the instance already running, with real sockets
 * in a temporary directory, and the callback for exit signals. The first claim in a directory
 * returns First. A later claim there returns Second, and its arguments and working folder reach
 * the first one's handler, where Heard records them for the test to wait on. Other tests leave
 * stale files, send junk or trickle bytes into the socket, and check which directory default_dir
 * picks.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "platform/exit_signals.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

// The launches a first instance heard of.
struct Heard {
  // Guards launches, which the handler may fill from another thread while the test waits.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> launches;

  // The returned function keeps a pointer to this object, so a Heard has to outlive the instance
  // it is given to. The tests declare it before that instance, which makes it the last of the two
  // to be destroyed.
  SingleInstance::OnLaunch handler() {
    return [this](const std::vector<std::string>& args, const std::string& cwd) {
      std::lock_guard<std::mutex> l(m);
      launches.emplace_back(args, cwd);
      cv.notify_all();
    };
  }
  // Returns the count reached even when ten seconds pass without enough launches, so a lost launch
  // shows up as a failed comparison and not as a hang.
  size_t wait_for(size_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return launches.size() >= n; });
    return launches.size();
  }
};

// A socket file left behind by a process that ended.
void leave_stale_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // Binding creates the file, and closing the descriptor does not remove it, so the path stays
  // with nobody listening on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

TEST(SingleInstanceTest, ALaterLaunchIsHandedToTheFirst) {
  TempDir dir;
  Heard heard;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.claim({"zuvra"}, "/first", heard.handler()), SingleInstance::Role::First);
  // Mode 0600 leaves the socket and the lock file to their owner alone.
  EXPECT_EQ(file_mode(first.socket_path()), 0600u);
  EXPECT_EQ(file_mode(first.lock_path()), 0600u);

  SingleInstance second(dir.path());
  EXPECT_EQ(second.claim({"zuvra", "--flag", "ünïcode"}, "/work dir", nullptr), SingleInstance::Role::Second);
  EXPECT_EQ(second.error(), "");
  ASSERT_EQ(heard.wait_for(1), 1u);
  EXPECT_EQ(heard.launches[0].first, (std::vector<std::string>{"zuvra", "--flag", "ünïcode"}));
  EXPECT_EQ(heard.launches[0].second, "/work dir");

  SingleInstance third(dir.path());
  // A launch with no arguments still counts as one, so the handler's total goes from 1 to 2.
  EXPECT_EQ(third.claim({}, "/", nullptr), SingleInstance::Role::Second);
  EXPECT_EQ(heard.wait_for(2), 2u);
}

TEST(SingleInstanceTest, WhatAnEndedInstanceLeftBehindDoesNotBlockTheNext) {
  TempDir dir;
  {
    SingleInstance probe(dir.path());  // only for the file names
    // The lock file exists but no process holds it, so its mere presence must not count as a
    // running instance.
    write_text(probe.lock_path(), "");
    leave_stale_socket(probe.socket_path());
  }
  Heard heard;
  // Held by pointer so that the instance can be ended in the middle of the test, while its
  // directory stays.
  auto first = std::make_unique<SingleInstance>(dir.path());
  ASSERT_EQ(first->claim({}, "/", heard.handler()), SingleInstance::Role::First);
  SingleInstance second(dir.path());
  EXPECT_EQ(second.claim({"again"}, "/", nullptr), SingleInstance::Role::Second);
  EXPECT_EQ(heard.wait_for(1), 1u);

  first.reset();  // the first instance ends
  SingleInstance next(dir.path());
  EXPECT_EQ(next.claim({}, "/", nullptr), SingleInstance::Role::First);
}

TEST(SingleInstanceTest, AMessageThatIsNotALaunchIsIgnored) {
  TempDir dir;
  Heard heard;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.claim({}, "/", heard.handler()), SingleInstance::Role::First);
  // Three ways to be wrong: text that is not JSON, JSON whose args is a number, and 100,000 bytes
  // without a line end. The result of the send is ignored, because the other side may hang up
  // before it has read everything.
  for (std::string junk : {std::string("not json\n"), std::string("{\"args\": 5}\n"), std::string(100'000, 'x')}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first.socket_path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  SingleInstance second(dir.path());
  EXPECT_EQ(second.claim({"real"}, "/", nullptr), SingleInstance::Role::Second);
  ASSERT_EQ(heard.wait_for(1), 1u);
  // The junk was sent before the real launch, so if any of it had been heard it would stand at the
  // front of the list.
  EXPECT_EQ(heard.launches[0].first, std::vector<std::string>{"real"});
}

// A client of our own user that sends its line a byte at a time holds up no launch after it, and is let go.
TEST(SingleInstanceTest, ATricklingClientHoldsUpNoLaterLaunch) {
  TempDir dir;
  Heard heard;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.claim({}, "/", heard.handler()), SingleInstance::Role::First);
  const int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, first.socket_path().c_str());
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::atomic<bool> cut_off{false};
  std::thread trickle([&] {
    // A byte more often than any one read's time limit, for far longer than a launch waits for its answer.
    for (int i = 0; i < 2000 && !cut_off; ++i) {
      // A send that fails shows that the instance has closed its end. MSG_NOSIGNAL turns that into
      // an error return; otherwise SIGPIPE would end the test program.
      if (::send(slow, "{", 1, MSG_NOSIGNAL) != 1) cut_off = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trickle is under way

  SingleInstance second(dir.path());
  EXPECT_EQ(second.claim({"second"}, "/", nullptr), SingleInstance::Role::Second);
  EXPECT_EQ(second.error(), "");
  ASSERT_EQ(heard.wait_for(1), 1u);
  EXPECT_EQ(heard.launches[0].first, std::vector<std::string>{"second"});
  // The thread ends at the first failed send, or after 2000 bytes at 50 ms each, about 100
  // seconds. The flag is set only in the first case, so it tells being let go from simply running
  // out of bytes.
  trickle.join();
  EXPECT_TRUE(cut_off);
  ::close(slow);
}

TEST(SingleInstanceTest, TheGuardLivesOnlyInAPrivateDirectoryOfOurs) {
  // The variables are given back at the end: later tests of this program make temp folders of their own.
  struct Restore {
    // An unset variable is kept as nullopt, apart from an empty one, so that the destructor can
    // unset it again.
    std::optional<std::string> tmpdir = value("TMPDIR"), runtime = value("XDG_RUNTIME_DIR");
    static std::optional<std::string> value(const char* name) {
      const char* v = std::getenv(name);
      return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& v) {
      if (v) ::setenv(name, v->c_str(), 1);
      else ::unsetenv(name);
    }
    ~Restore() {
      put("TMPDIR", tmpdir);
      put("XDG_RUNTIME_DIR", runtime);
    }
  } restore;
  TempDir dir;
  const auto data = dir / "data";
  const auto fallback = data / "instance";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;  // "runtime", "fallback" or "" (none)
  };
  const auto runtime = dir / "runtime";
  // The cases run in order and build on each other. The first creates the runtime directory with
  // owner-only access, the second opens it to others, and the next two change the variable. The
  // last swaps the fallback directory, made by the cases before it, for a link while the variable
  // still holds a relative path, so neither place is acceptable.
  const std::vector<Case> cases = {
      {"private runtime dir",
       [&] {
         std::filesystem::create_directory(runtime);
         std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
       },
       "runtime"},
      {"runtime dir others may enter", [&] { std::filesystem::permissions(runtime, std::filesystem::perms::all); }, "fallback"},
      {"no runtime dir", [&] { ::unsetenv("XDG_RUNTIME_DIR"); }, "fallback"},
      {"relative runtime dir", [&] { ::setenv("XDG_RUNTIME_DIR", "runtime", 1); }, "fallback"},
      {"fallback replaced by a link",
       [&] {
         std::filesystem::remove_all(fallback);
         std::filesystem::create_directory_symlink(runtime, fallback);
       },
       ""},
  };
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto got = SingleInstance::default_dir(data);
    const std::filesystem::path expected = c.expected == "runtime" ? runtime : c.expected == "fallback" ? fallback : "";
    EXPECT_EQ(got, expected);
    if (c.expected == "fallback") {
      // The test creates neither directory itself, so default_dir must have made both, closed to
      // other users.
      EXPECT_EQ(file_mode(fallback), 0700u);
      EXPECT_EQ(file_mode(data), 0700u);
    }
  }
  // The state of the last case still holds here: default_dir gives an empty path, and a claim on
  // it reports Unguarded, not First.
  SingleInstance none(SingleInstance::default_dir(data));
  EXPECT_EQ(none.claim({}, "/", nullptr), SingleInstance::Role::Unguarded);
}

TEST(ExitSignalsTest, EachExitSignalReachesTheCallbackOnItsOwnThread) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> got;
  ASSERT_TRUE(on_exit_signals([&](int signo) {
    // The callback and the test thread share the list, so both take the lock. If a signal goes
    // missing, the wait below gives up after ten seconds and the comparison shows which ones came.
    std::lock_guard<std::mutex> l(m);
    got.push_back(signo);
    cv.notify_all();
  }));
  for (int signo : {SIGTERM, SIGHUP, SIGINT}) ::raise(signo);
  std::unique_lock<std::mutex> l(m);
  cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() == 3; });
  EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGHUP, SIGINT}));
}

}  // namespace
}  // namespace zuvra::testing
