#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>
#include <string>

#include "base/process_cache.h"
#include "detect/foreground.h"
#include "fakes/desktop/desktop.h"
#include "fakes/xvfb/xvfb.h"
#include "platform/display_sleep.h"
#include "platform/foreground_source.h"
#include "platform/idle_source.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using testing::write_text;
using testing::XDesktop;
using testing::XvfbServer;

std::string own_exe() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(n));
}

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server_.start());
    desktop_ = std::make_unique<XDesktop>(server_.display());
    ASSERT_TRUE(desktop_->ok());
  }

  std::unique_ptr<ForegroundSource> source() {
    return make_x11_foreground_source({.display = server_.display(), .application_dirs = {apps_.path()}});
  }

  // A window of this process, named and classed, made the active one.
  xcb_window_t probe_window(const std::string& title) {
    const xcb_window_t w = desktop_->create_window();
    desktop_->set_utf8(w, "_NET_WM_NAME", title);
    desktop_->set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(::getpid()));
    desktop_->set_class(w, "zuvraprobe", "ZuvraProbe");
    desktop_->set_active(w);
    return w;
  }

  // Moves the server to a number far above those other tests' servers pick (the lowest free one), so that a test
  // which stops it can tell that nobody answers there until it starts it again.
  void move_to_a_number_of_its_own() {
    server_.stop();
    bool started = false;
    for (int n = 2000 + ::getpid() % 20000, tries = 0; !started && tries < 50; ++n, ++tries) {
      started = server_.start(n);
    }
    ASSERT_TRUE(started);
    desktop_ = std::make_unique<XDesktop>(server_.display());
    ASSERT_TRUE(desktop_->ok());
  }

  XvfbServer server_;
  std::unique_ptr<XDesktop> desktop_;
  TempDir apps_;
};

TEST_F(X11, ReadsTheActiveWindowAndItsApplication) {
  write_text(apps_ / "zuvra-probe.desktop",
             "[Desktop Entry]\nType=Application\nName=Zuvra Probe\nStartupWMClass=ZuvraProbe\nExec=zuvra-probe\n");
  probe_window("Inbox \u2014 Caf\u00e9 - Google Chrome");
  auto src = source();
  const std::optional<ActiveWindow> w = src->active_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Inbox \u2014 Caf\u00e9 - Google Chrome");
  EXPECT_EQ(w->app_name, "Zuvra Probe");
  EXPECT_EQ(w->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(w->path, own_exe());
  // The same connection serves the next call, and a changed title is seen.
  const xcb_window_t second = probe_window("Second");
  EXPECT_EQ(src->active_window()->title, "Second");
  desktop_->destroy_window(second);
}

TEST_F(X11, NamesTheApplicationByItsExecutableOrClassWithoutAMatchingEntry) {
  write_text(apps_ / "by-exec.desktop", "[Desktop Entry]\nType=Application\nName=By Exec\nExec=" + own_exe() + "\n");
  probe_window("t");
  EXPECT_EQ(source()->active_window()->app_name, "By Exec");
  std::filesystem::remove(apps_ / "by-exec.desktop");
  EXPECT_EQ(source()->active_window()->app_name, "ZuvraProbe");
}

TEST_F(X11, FallsBackToTheLatin1WindowName) {
  const xcb_window_t w = desktop_->create_window();
  desktop_->set_latin1(w, "WM_NAME", "Caf\xe9");
  desktop_->set_active(w);
  const auto got = source()->active_window();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "Caf\u00e9");
  EXPECT_EQ(got->pid, 0u);
  EXPECT_EQ(got->path, "");
  EXPECT_EQ(got->app_name, "");
}

TEST_F(X11, NoActiveWindowReadsAsNothingAndTheRecordIsEmpty) {
  ::setenv("PATH", "/usr/bin:/bin", 1);  // no osascript here, as on any Linux desktop
  auto src = source();
  EXPECT_FALSE(src->active_window());  // the property was never set
  const xcb_window_t w = probe_window("gone soon");
  desktop_->set_active(XCB_NONE);
  EXPECT_FALSE(src->active_window());
  desktop_->set_active(w);
  desktop_->destroy_window(w);  // the root still names a window that no longer exists
  EXPECT_FALSE(src->active_window());
  EXPECT_EQ(foreground_info_full(*src), ForegroundInfo{});
  forget_missing_programs();
}

TEST_F(X11, SurvivesTheServerGoingAwayAndReconnects) {
  ASSERT_NO_FATAL_FAILURE(move_to_a_number_of_its_own());  // it comes back on the same number
  probe_window("before");
  auto src = source();
  auto idle = make_x11_idle_source(server_.display());
  ASSERT_TRUE(src->active_window());
  ASSERT_TRUE(idle->idle_time());
  const int number = server_.number();
  server_.stop();
  EXPECT_FALSE(src->active_window());
  EXPECT_FALSE(src->active_window());
  EXPECT_FALSE(idle->idle_time());
  ASSERT_TRUE(server_.start(number));
  XDesktop again(server_.display());
  ASSERT_TRUE(again.ok());
  const xcb_window_t w = again.create_window();
  again.set_utf8(w, "_NET_WM_NAME", "after");
  again.set_active(w);
  const auto got = src->active_window();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "after");
  EXPECT_TRUE(idle->idle_time());
}

TEST_F(X11, NothingChangedAsksTheServerNothingAndAStoppedServerIsGivenUp) {
  const xcb_window_t w = probe_window("answering");
  auto src = source();
  ASSERT_TRUE(src->active_window());
  server_.pause();
  // Nothing changed: the answer comes without a round trip to the stopped server.
  const auto unchanged = src->active_window();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->title, "answering");
  server_.resume();
  desktop_->set_utf8(w, "_NET_WM_NAME", "changed");
  desktop_->sync();
  server_.pause();
  EXPECT_FALSE(src->active_window());  // a change to read, and no reply within the time limit
  server_.resume();
  const auto got = src->active_window();  // on a new connection
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "changed");
}

TEST_F(X11, IdleTimeAndDisplaySleepRead) {
  const auto idle = make_x11_idle_source(server_.display())->idle_time();
  ASSERT_TRUE(idle);
  EXPECT_GE(idle->count(), 0);
  // Xvfb has no monitor whose power it could manage: the answer is unknown or awake, never a failure.
  const std::optional<bool> asleep = make_x11_display_sleep(server_.display())->main_display_asleep();
  EXPECT_NE(asleep, std::optional<bool>(true));
}

// Whether the user gave input within a limit follows the server's alarms both ways, through more than one round
// (the alarms stay armed after they fire), and is answered without asking the server.
TEST_F(X11, InputWithinALimitTurnsIdleAndActiveAgainWithoutAskingTheServer) {
  if (!testing::have_program("xdotool")) GTEST_SKIP() << "no xdotool";
  using std::chrono::milliseconds;
  constexpr milliseconds kLimit{300};
  ASSERT_NO_FATAL_FAILURE(move_to_a_number_of_its_own());  // stopped at the end, and nobody else's there then
  auto idle = make_x11_idle_source(server_.display());
  const auto input = [&] {
    return testing::run_on_display({"xdotool", "mousemove_relative", "--", "3", "3"}, server_.display());
  };
  // Waits (up to a generous bound) for the answer to become `want`.
  const auto becomes = [&](bool want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (idle->input_within(kLimit) != std::optional<bool>(want)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  };
  ASSERT_TRUE(input());
  ASSERT_TRUE(idle->input_within(kLimit).has_value());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(becomes(false));
    const auto idle_time = idle->idle_time();
    ASSERT_TRUE(idle_time);
    EXPECT_GE(*idle_time, kLimit);
    // The answer is kept: a stopped server neither delays it nor loses the connection.
    server_.pause();
    EXPECT_EQ(idle->input_within(kLimit), std::optional<bool>(false));
    server_.resume();
    ASSERT_TRUE(input());
    ASSERT_TRUE(becomes(true));
  }
  // A server that went away is noticed from the queue, as before.
  server_.stop();
  EXPECT_FALSE(idle->input_within(kLimit));
}

TEST(X11NoServer, ASourceWithoutADisplayReadsNothing) {
  ::unsetenv("DISPLAY");  // no X at all, as under Wayland without Xwayland
  EXPECT_FALSE(make_x11_foreground_source()->active_window());
  EXPECT_FALSE(make_x11_idle_source()->idle_time());
  EXPECT_FALSE(make_x11_foreground_source({.display = ":" + std::to_string(60000 + ::getpid() % 5000)})->active_window());
  EXPECT_FALSE(make_x11_idle_source("nonsense display")->idle_time());
  EXPECT_FALSE(make_x11_display_sleep(":65534")->main_display_asleep());
}

}  // namespace
}  // namespace zuvra
