// Which applications an enforced break freezes, and the freezing and thawing of one process, on real processes:
// the test's own applications, each with a window on a private X server, and a fake pactl.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "base/files.h"
#include "base/log.h"
#include "detect/suspendable.h"
#include "fakes/xvfb/xvfb.h"
#include "platform/process_guard.h"
#include "support/temp_dir.h"
#include "support/test_apps.h"

namespace zuvra::testing {
namespace {

TEST(Suspendable, ExemptionTable) {
  const int32_t own = 4242;
  const std::set<std::string> audio = {"/opt/browser/browser"};
  struct Case {
    SuspendCandidate c;
    Exemption want;
  };
  const std::vector<Case> cases = {
      {{0, "Editor", ""}, Exemption::OwnProcess},
      {{1, "Editor", ""}, Exemption::OwnProcess},
      {{own, "Editor", ""}, Exemption::OwnProcess},
      {{7, "Zuvra Helper", ""}, Exemption::OwnName},
      {{7, "Finder", ""}, Exemption::SystemComponent},
      {{7, "DOCK", ""}, Exemption::SystemComponent},
      {{7, "SystemUIServer", ""}, Exemption::SystemComponent},
      {{7, "Finder Helper", "/usr/bin/finderhelper"}, Exemption::None},  // the system list compares whole names
      {{7, " Music ", ""}, Exemption::Music},
      {{7, "Musicbrainz Picard", "/usr/bin/picard"}, Exemption::None},
      {{7, "Slack", ""}, Exemption::Communication},
      {{7, "Microsoft Teams", ""}, Exemption::Communication},
      {{7, "zoom.us", ""}, Exemption::Communication},
      {{7, "Discord", ""}, Exemption::Communication},
      {{7, "FaceTime", ""}, Exemption::Communication},
      {{7, "Spotify", ""}, Exemption::Communication},
      {{7, "Xorg", "/usr/lib/xorg/Xorg"}, Exemption::DesktopComponent},
      {{7, "Panel", "/usr/bin/xfce4-panel"}, Exemption::DesktopComponent},
      {{7, "Media keys", "/usr/libexec/gsd-media-keys"}, Exemption::DesktopComponent},
      {{7, "dunst", ""}, Exemption::DesktopComponent},
      {{7, "Authentication", "/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1"},
       Exemption::DesktopComponent},
      {{7, "Screen Reader", "/usr/bin/orca"}, Exemption::DesktopComponent},
      {{7, "Steam", "/usr/games/steam"}, Exemption::Game},
      {{7, "Browser", "/opt/browser/browser"}, Exemption::LiveAudio},
      {{7, "Browser", "/opt/other/browser"}, Exemption::None},
      {{7, "Text Editor", "/usr/bin/gedit"}, Exemption::None},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(exemption_of(k.c, own, audio), k.want) << k.c.pid << " " << k.c.name << " " << k.c.exe;
  }
  EXPECT_EQ(exemption_of({7, "Browser", "/opt/browser/browser"}, own, {}), Exemption::None);
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(xvfb_.start());
    desktop_ = std::make_unique<XDesktop>(xvfb_.display());
    ASSERT_TRUE(desktop_->ok());
    set_log_dir(dir_.path());
  }
  void TearDown() override { reset_log_for_tests(); }

  // A normal window of the process, named by its class.
  xcb_window_t window_of(int32_t pid, const std::string& wm_class, std::optional<std::string> type = "NORMAL") {
    const xcb_window_t w = desktop_->create_window();
    desktop_->set_cardinal(w, "_NET_WM_PID", static_cast<uint32_t>(pid));
    desktop_->set_class(w, lower_ascii(wm_class), wm_class);
    if (type) desktop_->set_atoms(w, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_" + *type});
    clients_.push_back(w);
    desktop_->set_client_list(clients_);
    return w;
  }

  static std::string lower_ascii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  std::string log() const { return read_file(dir_ / "zuvra.log").value_or(""); }

  TempDir dir_;
  XvfbServer xvfb_;
  std::unique_ptr<XDesktop> desktop_;
  std::vector<xcb_window_t> clients_;
};

TEST_F(DesktopTest, ChoosesTheUsersApplicationsAndSparesTheRest) {
  TestApp editor(dir_.path(), "editor");
  TestApp notes(dir_.path(), "notes");
  TestApp slack(dir_.path(), "slack");
  TestApp panel(dir_.path(), "xfce4-panel");
  TestApp launcher(dir_.path(), "launcher");
  TestApp viewer(dir_.path(), "viewer");
  TestApp player(dir_.path(), "player");
  TestApp player_audio(dir_.path(), "player");  // the same program's helper process plays the sound

  window_of(editor.pid(), "Editor");
  window_of(editor.pid(), "Editor");  // a second window: the process is listed once
  window_of(notes.pid(), "Notes", std::nullopt);  // no type and not transient: a normal window
  window_of(slack.pid(), "Slack");
  window_of(panel.pid(), "Panel", "DOCK");
  window_of(launcher.pid(), "Steam");
  const xcb_window_t dialog = window_of(viewer.pid(), "Viewer", std::nullopt);
  desktop_->set_transient_for(dialog, clients_.front());  // a dialog without a type
  window_of(player.pid(), "Player");
  window_of(::getpid(), "Tests");  // this program
  window_of(1, "Init");

  BreakLockConfig config{xvfb_.display(), write_fake_pactl(dir_.path(), {player_audio.pid()}).string(), {}};
  EXPECT_EQ(suspendable_app_pids(config, ::getpid()), (std::vector<ProcessRef>{editor.ref(), notes.ref()}));
  EXPECT_NE(log().find("] [Zuvra] Break lock: 1 app(s) exempt for live audio\n"), std::string::npos) << log();

  // Silent, the player is frozen too; a sound server that cannot be asked exempts nothing.
  config.pactl = write_fake_pactl(dir_.path(), {}).string();
  EXPECT_EQ(suspendable_app_pids(config, ::getpid()),
            (std::vector<ProcessRef>{editor.ref(), notes.ref(), player.ref()}));
  config.pactl = (dir_ / "missing-pactl").string();
  EXPECT_EQ(suspendable_app_pids(config, ::getpid()).size(), 3u);
  // The desktop's own panel is spared even when it calls its window normal.
  window_of(panel.pid(), "Panel");
  EXPECT_EQ(suspendable_app_pids(config, ::getpid()).size(), 3u);
}

// A window's process id means a process of this machine only when the window says it was made here: a client of
// another machine (or another namespace) may name any number, also one of our user's processes.
TEST_F(DesktopTest, OnlyWindowsMadeOnThisHostNameProcessesToFreeze) {
  TestApp editor(dir_.path(), "editor");
  TestApp notes(dir_.path(), "notes");
  TestApp viewer(dir_.path(), "viewer");
  window_of(editor.pid(), "Editor");
  const xcb_window_t remote = window_of(notes.pid(), "Notes");
  desktop_->set_latin1(remote, "WM_CLIENT_MACHINE", "build-server.example");
  const xcb_window_t unnamed = window_of(viewer.pid(), "Viewer");
  desktop_->set_latin1(unnamed, "WM_CLIENT_MACHINE", "");
  BreakLockConfig config{xvfb_.display(), write_fake_pactl(dir_.path(), {}).string(), {}};
  EXPECT_EQ(suspendable_app_pids(config, ::getpid()), (std::vector<ProcessRef>{editor.ref()}));
}

TEST_F(DesktopTest, NoDesktopNoCandidates) {
  BreakLockConfig config{":" + std::to_string(xvfb_.number() + 1000), "pactl", {}};
  EXPECT_TRUE(suspendable_app_pids(config, ::getpid()).empty());
}

TEST(SuspendPid, FreezesAndThawsOnlyTheProcessThatWasChosen) {
  TempDir dir;
  TestApp app(dir.path(), "editor");
  ASSERT_TRUE(suspend_pid(app.ref()));
  EXPECT_TRUE(app.becomes_stopped(true));
  ASSERT_TRUE(resume_pid(app.ref()));
  EXPECT_TRUE(app.becomes_stopped(false));

  // A process that took the id later has another start time: never signalled.
  const ProcessRef reused{app.pid(), app.ref().start_time + 1};
  EXPECT_FALSE(suspend_pid(reused));
  EXPECT_FALSE(app.becomes_stopped(true, std::chrono::milliseconds(100)));

  // Never init, nothing below, this program, its parent, nor a child of its own.
  pid_t child = -1;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  ASSERT_GT(child, 0);
  for (int32_t pid : {-1, 0, 1, static_cast<int32_t>(::getpid()), static_cast<int32_t>(::getppid()),
                      static_cast<int32_t>(child)}) {
    const auto ref = process_ref(pid);
    EXPECT_FALSE(suspend_pid(ref.value_or(ProcessRef{pid, 0}))) << pid;
  }
  ::kill(child, SIGKILL);  // our own child, pid > 0
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace zuvra::testing
