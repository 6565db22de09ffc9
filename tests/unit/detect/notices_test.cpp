#include "detect/notices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fake_osascript_env.h"
#include "platform/notifier.h"
#include "app/app.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::FakeOsascript;
using testing::RecordingShell;
using testing::TempDir;
using Scripts = std::vector<std::string>;

class ScriptedNotifier : public Notifier {
 public:
  bool works = true;
  std::vector<std::pair<std::string, std::string>> shown;
  // Records before it answers, so an attempt that reports failure is still counted in shown.
  bool show(std::string_view title, std::string_view body) override {
    shown.emplace_back(title, body);
    return works;
  }
};

class Notices : public ::testing::Test {
 protected:
  FakeOsascript osascript_;
  RecordingShell shell_;
  App app_{shell_};
  ScriptedNotifier notifier_;
};

TEST_F(Notices, EnforcementNoticesGoThroughTheNotifier) {
  app_.provide<Notifier>(notifier_);
  notify_app_closed(app_, "Steam");
  notify_cannot_park(app_, "Chrome Beta");
  EXPECT_EQ(notifier_.shown,
            (std::vector<std::pair<std::string, std::string>>{
                {"Zuvra closed Steam",
                 "It was a distraction during your session. Reopen it any time, or mark it as work in Zuvra."},
                {"Zuvra can't close tabs in Chrome Beta",
                 "This browser gives Zuvra no way to move the tab. Close it yourself and the session carries on."}}));
  // Both notices were shown, so a script here would mean the user sees them twice.
  EXPECT_TRUE(osascript_.settle(0).empty());
}

TEST_F(Notices, FallsBackToOsascriptWhenTheNotificationCannotBeShown) {
  notifier_.works = false;
  app_.provide<Notifier>(notifier_);
  notify(app_, "Title \"q\"", "Body \\ end");
  EXPECT_EQ(notifier_.shown.size(), 1u);
  // Backslashes and quotes are escaped for the AppleScript string: the single backslash in the
  // body arrives as two, and each quote in the title gets one in front.
  EXPECT_EQ(osascript_.settle(1), (Scripts{"display notification \"Body \\\\ end\" with title \"Title \\\"q\\\"\""}));
}

TEST_F(Notices, WithoutANotifierOrOsascriptNothingHappens) {
  notify(app_, "T", "B");
  EXPECT_EQ(osascript_.settle(1), (Scripts{"display notification \"B\" with title \"T\""}));
  osascript_.uninstall();
  notify_app_closed(app_, "Steam");  // no program to start: quietly nothing
}

TEST(NotifySend, PassesTitleAndBodyAsArgumentsAfterTheOptions) {
  TempDir dir;
  testing::write_text(dir / "notify-send", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n",
                      0755);
  ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
  // The title looks like an option and a shell command. It must arrive word for word, which takes
  // the "--" before it and a start without a shell.
  ASSERT_TRUE(make_notify_send_notifier()->show("-u critical; $(echo x)", "body 'quoted'"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir / "notify-send.args") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(dir / "notify-send.args"), "--app-name=Zuvra\n--\n-u critical; $(echo x)\nbody 'quoted'\n");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  // With no notify-send on PATH the answer is false, which is what lets notify() turn to
  // osascript.
  EXPECT_FALSE(make_notify_send_notifier()->show("T", "B"));
}

}  // namespace
}  // namespace zuvra
