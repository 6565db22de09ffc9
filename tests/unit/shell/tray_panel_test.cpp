// The real program in a real panel: xfce4-panel (its status tray hosts our item) with openbox on a private X server
// and a private session bus. The icon reads on a light and on a dark panel (the GTK theme and its dark variant), in
// a template state (the idle ring) and in its own colours (the session disc), also on a panel that is dark by its
// own setting while the theme is light (Debian's default panel); a middle click toggles the popup and
// neither starts nor ends a session, while a Control-click does. Pictures of the panel go to the build tree.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <sys/wait.h>

#include "account/account_state.h"
#include "fake_backend.h"
#include "fakes/desktop/desktop.h"
#include "fakes/xvfb/xvfb.h"
#include "platform/secret_store.h"
#include "storage/storage.h"
#include "support/program_launch.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using namespace std::chrono_literals;
using testing::DisplayChild;
using testing::WindowInspector;
using testing::eventually;
using Picture = WindowInspector::Picture;

using testing::kPanelHeight;
constexpr int kStripWidth = 240;  // the panel's right end: the tray, its last plugin

int distance(const std::array<uint8_t, 3>& a, const std::array<uint8_t, 3>& b) {
  int sum = 0;
  for (int i = 0; i < 3; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return static_cast<int>(std::sqrt(static_cast<double>(sum)));
}

// The panel's background (its most common colour) and what stands out from it, within `box` (the whole picture
// when empty): once the icon's place is known, the popup hanging below it is left out.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom excluded
};

struct Reading {
  std::array<uint8_t, 3> background{};
  int contrast = 0;       // the largest colour distance of a pixel from the background
  int marked = 0;         // pixels at least 120 away from it
  int green = 0;          // pixels of the session disc
  Box bounds;             // of the marked pixels
  int x = 0, y = 0;       // their centre
  // An icon alone stands out: enough pixels, all within an icon's size.
  bool icon_shown() const {
    return marked >= 20 && bounds.right - bounds.left <= 32 && bounds.bottom - bounds.top <= 32;
  }
};

Reading read_panel(const Picture& p, std::optional<Box> box = std::nullopt,
                   std::optional<std::array<uint8_t, 3>> background = std::nullopt) {
  Reading r;
  const Box b = box.value_or(Box{0, 0, p.width, p.height});
  if (background) {
    r.background = *background;
  } else {
    std::map<std::array<uint8_t, 3>, int> counts;
    for (int y = b.top; y < b.bottom; ++y) {
      for (int x = b.left; x < b.right; ++x) ++counts[p.at(x, y)];
    }
    int best = 0;
    for (const auto& [colour, n] : counts) {
      if (n > best) best = n, r.background = colour;
    }
  }
  r.bounds = Box{b.right, b.bottom, b.left, b.top};
  long sx = 0, sy = 0;
  for (int y = b.top; y < b.bottom; ++y) {
    for (int x = b.left; x < b.right; ++x) {
      const auto c = p.at(x, y);
      const int d = distance(c, r.background);
      r.contrast = std::max(r.contrast, d);
      if (c[1] > c[0] + 60 && c[1] > c[2] + 60) ++r.green;
      if (d < 120) continue;
      ++r.marked, sx += x, sy += y;
      r.bounds = Box{std::min(r.bounds.left, x), std::min(r.bounds.top, y), std::max(r.bounds.right, x + 1),
                     std::max(r.bounds.bottom, y + 1)};
    }
  }
  if (r.marked > 0) r.x = static_cast<int>(sx / r.marked), r.y = static_cast<int>(sy / r.marked);
  return r;
}

// Where the icon stands, from a reading that shows it: its bounds with a small margin.
Box icon_box(const Reading& idle) {
  return Box{std::max(0, idle.bounds.left - 3), std::max(0, idle.bounds.top - 3),
             std::min(kStripWidth, idle.bounds.right + 3), std::min(kPanelHeight, idle.bounds.bottom + 3)};
}

std::optional<WindowInspector::Info> popup_of(WindowInspector& x, pid_t pid) {
  for (const auto& w : x.windows_of(pid)) {
    if (w.title == "Zuvra") return w;
  }
  return std::nullopt;
}

std::filesystem::path shots_dir() {
  const char* build = std::getenv("ZUVRA_BINARY_DIR");
  std::filesystem::path dir = std::filesystem::path(build != nullptr ? build : ".") / "tests" / "shots" / "panel";
  std::filesystem::create_directories(dir);
  return dir;
}

class TrayInPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::XvfbServer::installed() || !testing::have_program("openbox") ||
        !testing::have_program("xfce4-panel") || !testing::have_program("xdotool") || !testing::have_program("xfconf-query") ||
        std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("XDG_CONFIG_HOME") == nullptr) {
      GTEST_SKIP() << "needs Xvfb, openbox, xfce4-panel, xfconf-query, xdotool and a private session bus";
    }
    ASSERT_TRUE(server_.start());
    wm_ = std::make_unique<DisplayChild>(std::vector<std::string>{"openbox", "--sm-disable"}, server_.display());
    ASSERT_TRUE(wm_->started());
    std::vector<uint32_t> screen;
    ASSERT_TRUE(eventually([&] {
      screen = inspector().root_cardinals("_NET_DESKTOP_GEOMETRY");
      return screen.size() == 2;
    })) << "openbox never took the screen";
    strip_left_ = static_cast<int>(screen[0]) - kStripWidth;
  }

  // The panel and the program, both in the theme given; the test's home is onboarded.
  struct Desktop {
    std::unique_ptr<DisplayChild> panel;
    testing::TempDir home;
    std::unique_ptr<testing::ProgramLaunch> program;
  };
  // A panel dark by its own setting runs in the default theme, as a desktop's panel does.
  std::unique_ptr<Desktop> start(const std::string& theme, bool dark_panel = false) {
    auto d = std::make_unique<Desktop>();
    d->panel = testing::start_xfce_panel(server_.display(),
                                         {.dark = dark_panel, .clock = false, .theme = dark_panel ? "" : theme});
    EXPECT_TRUE(d->panel) << "the panel could not be set up";
    // The program finds the panel's tray when it starts (else it shows its XEmbed icon first).
    EXPECT_TRUE(eventually([] { return testing::on_session_bus("org.kde.StatusNotifierWatcher"); }, 30s))
        << "the panel has no tray";
    // Signed in: a session runs only under a sign-in.
    const auto tokens = backend_.issue_tokens(backend_.default_user());
    const auto store = open_secret_service();
    EXPECT_TRUE(store) << "no secret service on the session bus";
    if (store) {
      save_session(*store,
                   AccountState{true, backend_.default_user().email, tokens.access_token, tokens.refresh_token});
    }
    std::filesystem::create_directories(d->home / "run");
    std::filesystem::permissions(d->home / "run", std::filesystem::perms::owner_all);
    {
      auto db = Storage::open(d->home / ".local" / "share" / "app.zuvra.desktop" / "zuvra.db");
      EXPECT_TRUE(db.ok());
      if (db.ok()) {
        EXPECT_TRUE(db.value().set_setting("onboarding_complete", "true").ok());
      }
    }
    d->program = std::make_unique<testing::ProgramLaunch>(
        d->home.path(), "/usr/bin:/bin",
        std::vector<std::string>{"DISPLAY=" + server_.display(), "GTK_THEME=" + theme,
                                 std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                 "SUPABASE_URL=" + backend_.url(), "SUPABASE_ANON_KEY=" + backend_.key()});
    return d;
  }

  static void stop(Desktop& d) {
    ASSERT_TRUE(signal_process(d.program->pid(), SIGTERM));
    EXPECT_TRUE(d.program->wait_exit());
    d.panel.reset();
  }

  Picture strip() { return inspector().grab(strip_left_, 0, kStripWidth, kPanelHeight); }

  // Waits until the panel shows the icon as `wanted` says (within `box` on the background given, once known) in
  // two readings a moment apart; the last reading either way.
  Reading wait_for(const std::function<bool(const Reading&)>& wanted, std::optional<Box> box = std::nullopt,
                   std::optional<std::array<uint8_t, 3>> background = std::nullopt) {
    Reading last;
    eventually([&] {
      last = read_panel(strip(), box, background);
      if (!wanted(last)) return false;
      std::this_thread::sleep_for(500ms);
      const Reading again = read_panel(strip(), box, background);
      const bool steady = wanted(again) && again.x == last.x && again.y == last.y;
      last = again;
      return steady;
    }, 30s);
    return last;
  }

  // A click on the icon; with a modifier, the key stays down until `release`: the host tells the click over the
  // session bus, and the program reads the keys held when that message comes, which on a busy machine is later.
  void click(const Reading& at, const std::string& button, const std::string& modifier = "") {
    std::vector<std::string> argv = {"xdotool"};
    if (!modifier.empty()) argv.insert(argv.end(), {"keydown", modifier});
    argv.insert(argv.end(), {"mousemove", std::to_string(strip_left_ + at.x), std::to_string(at.y), "click", button});
    argv.insert(argv.end(), {"mousemove", "960", "700"});  // off the panel: no hover light on the button
    ASSERT_TRUE(testing::run_on_display(argv, server_.display()));
  }
  void release(const std::string& modifier) {
    ASSERT_TRUE(testing::run_on_display({"xdotool", "keyup", modifier}, server_.display()));
  }

  WindowInspector& inspector() {
    if (!inspector_) inspector_ = std::make_unique<WindowInspector>(server_.display());
    return *inspector_;
  }

  testing::FakeBackend backend_;
  testing::XvfbServer server_;
  std::unique_ptr<DisplayChild> wm_;
  std::unique_ptr<WindowInspector> inspector_;
  int strip_left_ = 0;  // where the strip read of the panel begins on the screen
};

TEST_F(TrayInPanel, TheIconReadsOnLightAndDarkPanels) {
  struct Case {
    std::string theme, name;
    bool dark_panel;
  };
  for (const Case& c : {Case{"Adwaita", "light", false}, Case{"Adwaita:dark", "dark", false},
                        Case{"Adwaita", "dark-panel-light-theme", true}}) {
    SCOPED_TRACE(c.name);
    const std::string& name = c.name;
    auto d = start(c.theme, c.dark_panel);
    // The idle ring, a template image: drawn in the theme's foreground colour, it stands out from the panel.
    const Reading idle = wait_for([](const Reading& r) { return r.icon_shown(); });
    write_png(shots_dir() / (name + "-idle.png"), strip());
    ASSERT_TRUE(idle.icon_shown()) << "the idle ring is lost in the panel; its best contrast is " << idle.contrast;
    const bool light_panel = idle.background[0] + idle.background[1] + idle.background[2] > 3 * 128;
    EXPECT_EQ(light_panel, name == "light") << "the panel's background is not as the case wants";

    // A Control-click starts a session: the green disc, in its own colour, stands out as well.
    click(idle, "1", "ctrl");
    const Reading session =
        wait_for([](const Reading& r) { return r.green >= 20 && r.marked >= 20; }, icon_box(idle), idle.background);
    release("ctrl");
    write_png(shots_dir() / (name + "-session.png"), strip());
    EXPECT_GE(session.green, 20) << "no session disc after a Control-click";
    EXPECT_GE(session.marked, 20) << "the session disc is lost in the panel";
    stop(*d);
  }
}

TEST_F(TrayInPanel, AMiddleClickTogglesThePopupAndLeavesTheSessionAlone) {
  auto d = start("Adwaita");
  WindowInspector& x = inspector();
  const Reading idle = wait_for([](const Reading& r) { return r.icon_shown(); });
  ASSERT_TRUE(idle.icon_shown()) << "the icon never showed in the panel";
  const Box box = icon_box(idle);
  // The popup shows by itself at start; each middle click toggles it.
  ASSERT_TRUE(eventually([&] { return popup_of(x, d->program->pid()).has_value(); })) << "the popup never showed";
  for (const bool visible_after : {false, true}) {
    click(idle, "2");
    EXPECT_TRUE(eventually([&] { return popup_of(x, d->program->pid()).has_value() == visible_after; }))
        << "a middle click did not toggle the popup";
  }
  // No session began: a few passes later the ring is still there and no disc.
  std::this_thread::sleep_for(3s);
  Reading after = read_panel(strip(), box, idle.background);
  write_png(shots_dir() / "light-after-middle-click.png", strip());
  EXPECT_EQ(after.green, 0) << "a middle click started a session";

  // With a session running, a middle click does not end it.
  click(idle, "1", "ctrl");
  const int green = wait_for([](const Reading& r) { return r.green >= 20; }, box, idle.background).green;
  release("ctrl");
  ASSERT_GE(green, 20) << "no session after a Control-click";
  std::this_thread::sleep_for(2500ms);  // the "Session started" toast is gone
  const bool shown = popup_of(x, d->program->pid()).has_value();
  click(idle, "2");
  EXPECT_TRUE(eventually([&] { return popup_of(x, d->program->pid()).has_value() != shown; }))
      << "a middle click did not toggle the popup";
  std::this_thread::sleep_for(3s);
  after = read_panel(strip(), box, idle.background);
  EXPECT_GE(after.green, 20) << "a middle click ended the session";
  stop(*d);
}

}  // namespace
}  // namespace zuvra
