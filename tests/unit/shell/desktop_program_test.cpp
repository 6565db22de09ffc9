// The real program on a desktop: a private X server with a window manager, a private session bus with a fake
// StatusNotifierWatcher. The tray item registers and its pixmap follows the tray visual; a click on the item opens
// the popup hanging from the click with the window states asked for, and the popup shows the rendered page; the
// hotkey toggles the popup once per press.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/wait.h>

#include "base/time_text.h"
#include "fakes/desktop/desktop.h"
#include "fakes/xvfb/xvfb.h"
#include "storage/storage.h"
#include "support/program_launch.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using namespace std::chrono_literals;
using testing::DisplayChild;
using testing::FakeWatcher;
using testing::WindowInspector;
using testing::eventually;

// The alpha of pixel (column, row) of a 32 x 32 ARGB pixmap.
int alpha_at(const FakeWatcher::Pixmap& p, int column, int row) {
  const size_t i = (static_cast<size_t>(row) * 32 + column) * 4;
  return i < p.argb.size() ? p.argb[i] : -1;
}

std::optional<WindowInspector::Info> popup_of(WindowInspector& x, pid_t pid) {
  for (const auto& w : x.windows_of(pid)) {
    if (w.title == "Zuvra") return w;
  }
  return std::nullopt;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(DesktopProgram, TrayItemPopupAndHotkey) {
  if (!testing::XvfbServer::installed() || !testing::have_program("openbox") || !testing::have_program("xdotool") ||
      std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs Xvfb, openbox, xdotool and a session bus";
  }
  testing::XvfbServer server;
  ASSERT_TRUE(server.start());
  DisplayChild wm({"openbox"}, server.display());
  ASSERT_TRUE(wm.started());
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.start());

  // Onboarded, and off duty for two more hours: the first pass turns the idle ring into the pause bars.
  testing::TempDir home;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  {
    auto db = Storage::open(home / ".local" / "share" / "app.zuvra.desktop" / "zuvra.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.value().set_setting("onboarding_complete", "true").ok());
    ASSERT_TRUE(db.value().set_setting("off_until", to_rfc3339(system_local((static_cast<int64_t>(std::time(nullptr)) + 7200) * 1000000000LL))).ok());
  }
  testing::ProgramLaunch program(home.path(), "/usr/bin:/bin",
                                 {"DISPLAY=" + server.display(),
                                  std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")});

  const auto item = watcher.wait_item(30s);
  ASSERT_TRUE(item) << "the tray item never registered";
  ASSERT_TRUE(eventually([&] {
    const auto icon = watcher.icon(*item);
    return icon && icon->width == 32 && alpha_at(*icon, 12, 16) == 255;  // the left pause bar
  })) << "the pixmap never showed the pause bars";
  EXPECT_GE(watcher.new_icons(), 1);
  EXPECT_EQ(watcher.tooltip(*item).value_or(""), "Zuvra paused, back in 120 min");

  // The popup shows by itself at the default place; a click on the item hides it, the next shows it at the click.
  WindowInspector x(server.display());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(eventually([&] { return popup_of(x, program.pid()).has_value(); })) << "the popup never showed";
  ASSERT_TRUE(watcher.call(*item, "Activate", 1000, 20));
  ASSERT_TRUE(eventually([&] { return !popup_of(x, program.pid()); })) << "a click left the popup open";
  ASSERT_TRUE(watcher.call(*item, "Activate", 1000, 20));
  std::optional<WindowInspector::Info> popup;
  ASSERT_TRUE(eventually([&] {
    popup = popup_of(x, program.pid());
    return popup && popup->x + popup->width == 1000 && popup->y == 26;
  })) << "the popup does not hang from the click: "
      << (popup ? std::to_string(popup->x) + "," + std::to_string(popup->y) + " " + std::to_string(popup->width) : "none");
  EXPECT_TRUE(has(popup->states, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has(popup->states, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(has(popup->states, "_NET_WM_STATE_SKIP_PAGER"));
  EXPECT_TRUE(has(popup->types, "_NET_WM_WINDOW_TYPE_UTILITY"));
  EXPECT_TRUE(eventually([&] {
    const auto p = popup_of(x, program.pid());
    return p && x.colours(p->id) >= 3;
  })) << "the popup shows a blank page";

  // Alt+Super+F: each press toggles once, however long the keys are held.
  for (const bool visible_after : {false, true}) {
    ASSERT_TRUE(testing::run_on_display({"xdotool", "keydown", "alt+super+f"}, server.display()));
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(testing::run_on_display({"xdotool", "keyup", "f", "super", "alt"}, server.display()));
    EXPECT_TRUE(eventually([&] { return popup_of(x, program.pid()).has_value() == visible_after; }))
        << "the hotkey did not toggle the popup";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(popup_of(x, program.pid()).has_value(), visible_after) << "the popup toggled more than once";
  }

  ASSERT_TRUE(signal_process(program.pid(), SIGTERM));
  const auto status = program.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace zuvra
