// The real program on a desktop as a person has it: Xvfb, openbox and xfce4-panel along the top (its tray hosts the
// program's StatusNotifierItem), signed in against the fake backend through a real Secret Service (with_keyring.sh).
// The pointer on the pill unfolds the panel and leaving folds it back to the pill's size, the popup keeps inside the
// work area below the panel, and the focus goes back to the user's window when the panel folds or hides. The
// menu-bar highlight, without a compositor and with one, lets the desktop show around its ring. Screenshots of each
// state go to $ZUVRA_SHOTS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>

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
using testing::eventually;
using testing::WindowInspector;



struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

std::string describe(const std::optional<WindowInspector::Info>& w) {
  if (!w) return "no window";
  return std::to_string(w->width) + "x" + std::to_string(w->height) + "+" + std::to_string(w->x) + "+" +
         std::to_string(w->y);
}

std::string describe_all(WindowInspector& x, pid_t pid) {
  std::string out;
  for (const auto& w : x.windows_of(pid)) out += " [" + w.title + " " + describe(w) + "]";
  return out;
}

// Xvfb with openbox, and where asked a compositor and xfce4-panel.
struct Desktop {
  testing::XvfbServer server;
  std::unique_ptr<DisplayChild> compositor, wm, panel;
  std::optional<WindowInspector> x;

  static std::optional<std::string> missing(bool with_panel, bool with_compositor) {
    if (!testing::XvfbServer::installed()) return "Xvfb";
    for (const char* tool : {"openbox", "xdotool", "xsetroot"}) {
      if (!testing::have_program(tool)) return tool;
    }
    if (with_panel && !testing::have_program("xfce4-panel")) return "xfce4-panel";
    if (with_compositor && !testing::have_program("xcompmgr")) return "xcompmgr";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return "a session bus";
    return std::nullopt;
  }

  void start(bool with_panel, bool with_compositor) {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(testing::run_on_display({"xsetroot", "-solid", "#3a6ea5"}, display()));
    if (with_compositor) compositor = std::make_unique<DisplayChild>(std::vector<std::string>{"xcompmgr"}, display());
    wm = std::make_unique<DisplayChild>(std::vector<std::string>{"openbox", "--sm-disable"}, display());
    x.emplace(display());
    ASSERT_TRUE(x->ok());
    ASSERT_TRUE(eventually([&] { return !x->root_cardinals("_NET_NUMBER_OF_DESKTOPS").empty(); }))
        << "openbox never took the screen";
    if (!with_panel) return;
    panel = testing::start_xfce_panel(display());
    ASSERT_TRUE(panel) << "no configuration folder for the panel (XDG_CONFIG_HOME)";
    ASSERT_TRUE(eventually([&] { return work_area().y > 0; }, 60s)) << "the panel never took its strut";
  }

  std::string display() const { return server.display(); }

  Rect work_area() {
    const auto v = x->root_cardinals("_NET_WORKAREA");
    if (v.size() < 4) return {};
    return {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
  }

  bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_on_display(argv, display());
  }

  // A picture of part of the screen for a person to look at, when the build asks for them.
  void shot(const std::string& name, Rect r) {
    const char* dir = std::getenv("ZUVRA_SHOTS");
    if (dir == nullptr || !testing::have_program("import")) return;
    std::filesystem::create_directories(dir);
    const std::string crop =
        std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
    testing::run_on_display({"import", "-window", "root", "-crop", crop, std::string(dir) + "/" + name + ".png"},
                            display());
  }
};

// A home for the program: onboarded, the tour and the first-sign-in prompt seen.
void prepare_home(const testing::TempDir& home) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  auto db = Storage::open(home / ".local" / "share" / "app.zuvra.desktop" / "zuvra.db");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.value().set_setting("onboarding_complete", "true").ok());
  ASSERT_TRUE(db.value().set_setting("tour_seen", "1").ok());
  ASSERT_TRUE(db.value().set_setting("marketing_prompt_shown", "1").ok());
}

std::optional<WindowInspector::Info> window_sized(WindowInspector& x, pid_t pid, int width, int height) {
  for (const auto& w : x.windows_of(pid)) {
    if (w.width == width && w.height == height) return w;
  }
  return std::nullopt;
}

// The popup: the program's window of the pill's size or larger (its tray icon, where embedded, is a small one).
std::optional<WindowInspector::Info> popup_of(WindowInspector& x, pid_t pid) {
  for (const auto& w : x.windows_of(pid)) {
    if (w.title == "Zuvra" && w.width >= 160 && w.height >= 28 && w.width != 54) return w;
  }
  return std::nullopt;
}

bool inside(const WindowInspector::Info& w, const Rect& area) {
  return w.x >= area.x && w.y >= area.y && w.x + w.width <= area.x + area.width &&
         w.y + w.height <= area.y + area.height;
}

void quit(testing::ProgramLaunch& program) {
  ASSERT_TRUE(signal_process(program.pid(), SIGTERM));
  const auto status = program.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(DesktopPanel, PopupGrowsShrinksKeepsOffThePanelAndGivesTheFocusBack) {
  if (const auto tool = Desktop::missing(true, false)) GTEST_SKIP() << "needs " << *tool;
  Desktop d;
  d.start(true, false);
  if (HasFatalFailure()) return;
  const Rect area = d.work_area();
  WindowInspector& x = *d.x;

  // The user's work: a window of theirs has the focus.
  testing::XDesktop apps(d.display());
  const xcb_window_t work = apps.create_window();
  apps.set_utf8(work, "_NET_WM_NAME", "~/src - Terminal");
  ASSERT_TRUE(eventually([&] {
    d.xdotool({"windowactivate", std::to_string(work)});
    return x.active_window() == work;
  })) << "the user's window never had the focus";

  testing::FakeBackend backend;
  const auto tokens = backend.issue_tokens(backend.default_user());
  const auto store = open_secret_service();
  ASSERT_TRUE(store) << "no secret service on the session bus";
  save_session(*store, AccountState{true, backend.default_user().email, tokens.access_token, tokens.refresh_token});
  testing::TempDir home;
  prepare_home(home);
  if (HasFatalFailure()) return;
  testing::ProgramLaunch program(
      home.path(), "/usr/bin:/bin",
      {"DISPLAY=" + d.display(), std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
       "SUPABASE_URL=" + backend.url(), "SUPABASE_ANON_KEY=" + backend.key()});

  // The pill shows by itself below the panel, and takes no focus.
  std::optional<WindowInspector::Info> popup;
  ASSERT_TRUE(eventually([&] {
    popup = window_sized(x, program.pid(), 160, 28);
    return popup && x.colours(popup->id) >= 3;
  }, 60s)) << "the pill never showed: " << describe(popup_of(x, program.pid()));
  EXPECT_TRUE(inside(*popup, area)) << describe(popup) << " outside the work area below the panel";
  EXPECT_EQ(x.active_window(), work) << "showing the pill took the focus";
  d.shot("desktop-pill", {0, 0, area.width, 300});

  // The pointer on the pill unfolds the panel: the window takes the panel's size, still below the panel.
  const xcb_window_t id = popup->id;
  ASSERT_TRUE(d.xdotool({"mousemove", std::to_string(popup->x + 80), std::to_string(popup->y + 14)}));
  ASSERT_TRUE(eventually([&] {
    popup = popup_of(x, program.pid());
    return popup && popup->width == 332 && popup->height > 100;
  })) << "the panel never unfolded: " << describe(popup);
  EXPECT_TRUE(inside(*popup, area)) << describe(popup);
  d.shot("desktop-expanded", {0, 0, area.width, popup->y + popup->height + 20});
  // The pointer moving over the unfolded panel's page is still on the panel: it stays unfolded.
  ASSERT_TRUE(d.xdotool({"mousemove", std::to_string(popup->x + 250), std::to_string(popup->y + popup->height - 40)}));
  std::this_thread::sleep_for(1s);
  popup = popup_of(x, program.pid());
  EXPECT_TRUE(popup && popup->width == 332) << "the panel folded under the pointer: " << describe(popup);

  // The user clicks into the panel (the window manager gives it the focus), then leaves it: it folds back to the
  // pill's size, and the focus goes back to the user's window.
  ASSERT_TRUE(eventually([&] {
    d.xdotool({"windowactivate", std::to_string(id)});
    return x.active_window() == id;
  })) << "the unfolded panel could not take the focus";
  ASSERT_TRUE(d.xdotool({"mousemove", "200", std::to_string(area.y + area.height - 100)}));
  EXPECT_TRUE(eventually([&] {
    popup = popup_of(x, program.pid());
    return popup && popup->width == 160 && popup->height == 28;
  })) << "the popup kept its unfolded size: " << describe(popup);
  EXPECT_TRUE(popup && inside(*popup, area)) << describe(popup);
  EXPECT_TRUE(eventually([&] { return x.active_window() == work; }))
      << "the focus stayed on " << x.active_window() << " after the panel folded";
  d.shot("desktop-collapsed", {0, 0, area.width, 300});

  // A click on the tray item hides the popup; the next shows it hanging below the panel, never over it.
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program.pid()) + "-1";
  auto activate = [&](int cx, int cy) {
    return testing::run_on_display({"gdbus", "call", "--session", "--dest", item, "--object-path",
                                    "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate",
                                    std::to_string(cx), std::to_string(cy)},
                                   d.display());
  };
  const int click_x = area.x + area.width - 70;  // on the tray, in the panel
  ASSERT_TRUE(activate(click_x, 12));
  ASSERT_TRUE(eventually([&] { return !popup_of(x, program.pid()); })) << "the click left the popup open";
  ASSERT_TRUE(activate(click_x, 12));
  ASSERT_TRUE(eventually([&] {
    popup = popup_of(x, program.pid());
    return popup && popup->x + popup->width == click_x;
  })) << "the popup does not hang from the click: " << describe_all(x, program.pid());
  EXPECT_GE(popup->y, area.y) << "the popup covers the panel: " << describe(popup);
  EXPECT_TRUE(inside(*popup, area)) << describe(popup);
  d.shot("desktop-after-click", {0, 0, area.width, 300});

  // Unfolded and focused, then hidden by a click on the item: the focus goes back as well.
  ASSERT_TRUE(d.xdotool({"mousemove", std::to_string(popup->x + 80), std::to_string(popup->y + 14)}));
  ASSERT_TRUE(eventually([&] {
    popup = popup_of(x, program.pid());
    return popup && popup->width == 332;
  })) << describe(popup);
  ASSERT_TRUE(eventually([&] {
    d.xdotool({"windowactivate", std::to_string(popup->id)});
    return x.active_window() == popup->id;
  }));
  ASSERT_TRUE(activate(click_x, 12));
  ASSERT_TRUE(eventually([&] { return !popup_of(x, program.pid()); }));
  EXPECT_TRUE(eventually([&] { return x.active_window() == work; }))
      << "the focus stayed on " << x.active_window() << " after the popup hid";

  quit(program);
}

TEST(DesktopPanel, PopupHangsFromTheEmbeddedTrayIcon) {
  if (const auto tool = Desktop::missing(true, false)) GTEST_SKIP() << "needs " << *tool;
  Desktop d;
  d.start(true, false);
  if (HasFatalFailure()) return;
  const Rect area = d.work_area();
  WindowInspector& x = *d.x;
  // Without a session bus of its own the program has no StatusNotifierItem: its icon is embedded in the panel's
  // tray (XEmbed), which gives the icon's place.
  testing::TempDir home;
  prepare_home(home);
  if (HasFatalFailure()) return;
  testing::ProgramLaunch program(home.path(), "/usr/bin:/bin", {"DISPLAY=" + d.display()});
  std::optional<WindowInspector::Info> icon;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : x.windows_of(program.pid())) {
      if (w.y + w.height <= area.y && w.width > 1 && w.width < 64) icon = w;
    }
    return icon.has_value();
  }, 60s)) << "the icon was never embedded in the panel";
  // A click on the icon shows the popup under it (one before hides a popup that showed by itself).
  auto click_icon = [&] {
    return d.xdotool({"mousemove", std::to_string(icon->x + icon->width / 2), std::to_string(icon->y + icon->height / 2),
                      "click", "1"});
  };
  if (eventually([&] { return popup_of(x, program.pid()).has_value(); }, 5s)) {
    ASSERT_TRUE(click_icon());
    ASSERT_TRUE(eventually([&] { return !popup_of(x, program.pid()); }))
        << "a click on the icon at " << describe(icon) << " left the popup open:" << describe_all(x, program.pid());
  }
  ASSERT_TRUE(click_icon());
  std::optional<WindowInspector::Info> popup;
  EXPECT_TRUE(eventually([&] {
    popup = popup_of(x, program.pid());
    return popup && popup->x + popup->width == icon->x + icon->width &&
           popup->y == std::max(area.y, icon->y + icon->height + 6);
  })) << "the popup does not hang from the icon at " << describe(icon) << ": " << describe(popup);
  EXPECT_TRUE(popup && inside(*popup, area)) << describe(popup);
  d.shot("desktop-embedded-icon", {0, 0, area.width, 400});
  quit(program);
}

// Shows the highlight and waits until the screen around its ring is the desktop's colour; the share of the window's
// pixels that show the desktop, and whether the ring shows.
struct HighlightLook {
  double desktop_share = 0;
  size_t ring_pixels = 0;
  int depth = 0;
  uint32_t desktop_colour = 0;
  std::optional<WindowInspector::Info> window;
};

// Whether two colours differ by a few steps at most in each channel (a compositor's blending rounds).
bool near(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 6) return false;
  }
  return true;
}

HighlightLook highlight_on(Desktop& d, const std::string& shot_name) {
  HighlightLook look;
  testing::TempDir home;
  prepare_home(home);
  testing::ProgramLaunch program(
      home.path(), "/usr/bin:/bin",
      {"DISPLAY=" + d.display(), std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
       "ZUVRA_PRINT_POPUP=1"});
  const auto url = program.line_after("popup: ");
  EXPECT_TRUE(url) << "the program never said its popup's address";
  if (!url) return look;
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_EQ(url->rfind(prefix, 0), 0u) << *url;
  httplib::Client bridge("127.0.0.1", std::stoi(url->substr(prefix.size())));
  const httplib::Headers token{{"X-Zuvra-Token", url->substr(url->find("token=") + 6)}};
  const auto answer =
      bridge.Post("/ipc/invoke", token, R"({"cmd":"highlight_menubar_icon","args":{}})", "application/json");
  EXPECT_TRUE(answer && answer->body == R"({"ok":true,"value":null})");

  WindowInspector& x = *d.x;
  EXPECT_TRUE(eventually([&] {
    look.window = window_sized(x, program.pid(), 54, 54);
    return look.window.has_value();
  })) << "no highlight window";
  if (!look.window) return look;
  // The desktop's colour where none of the windows is (a compositor paints its own background), then, once the page
  // painted its ring (and the window took its shape), the screen where the window is.
  const Rect screen = d.work_area();
  const auto far = x.screen(screen.x + screen.width - 1, screen.y + screen.height - 1, 1, 1);
  const uint32_t desktop_colour = far.rgb.empty() ? 0 : far.rgb[0];
  // Looks at the pixels of the square's corners, outside the circle the ring and its glow fit in (and not under the
  // popup):
  // an opaque square shows its own colour there, a see-through or shaped one the desktop.
  eventually([&] {
    const auto popup = popup_of(x, program.pid());
    const auto p = x.screen(look.window->x, look.window->y, 54, 54);
    // A popup that came, went or moved while the screen was read leaves pixels that cannot be told apart: read again.
    const auto popup_after = popup_of(x, program.pid());
    if (popup.has_value() != popup_after.has_value() ||
        (popup && (popup->x != popup_after->x || popup->y != popup_after->y || popup->width != popup_after->width ||
                   popup->height != popup_after->height))) {
      return false;
    }
    size_t corners = 0, desktop = 0, ring = 0;
    for (int row = 0; row < p.height; ++row) {
      for (int col = 0; col < p.width; ++col) {
        const int sx = p.x + col, sy = p.y + row;
        if (popup && sx >= popup->x && sx < popup->x + popup->width && sy >= popup->y && sy < popup->y + popup->height) {
          continue;
        }
        const uint32_t px = p.rgb[static_cast<size_t>(row) * p.width + col];
        const double dx = sx - (look.window->x + 26.5), dy = sy - (look.window->y + 26.5);
        if (dx * dx + dy * dy > 31.0 * 31.0) {  // beyond the ring's glow at its largest
          ++corners;
          if (near(px, desktop_colour)) ++desktop;
        }
        if (((px >> 8) & 0xff) > ((px >> 16) & 0xff) + 40) ++ring;  // green well above red: the ring's colour
      }
    }
    look.desktop_share = corners == 0 ? 0 : static_cast<double>(desktop) / corners;
    look.ring_pixels = ring;
    return look.desktop_share > 0.9 && look.ring_pixels >= 20;
  }, 15s);
  look.depth = x.depth(look.window->id);
  look.desktop_colour = desktop_colour;
  d.shot(shot_name, {std::max(0, look.window->x - 20), std::max(0, look.window->y - 20), 94, 94});
  quit(program);
  return look;
}

TEST(DesktopPanel, HighlightWithoutACompositorIsNoOpaqueSquare) {
  if (const auto tool = Desktop::missing(false, false)) GTEST_SKIP() << "needs " << *tool;
  Desktop d;
  d.start(false, false);
  if (HasFatalFailure()) return;
  const HighlightLook look = highlight_on(d, "highlight-no-compositor");
  ASSERT_TRUE(look.window);
  EXPECT_FALSE(look.window->x == -27 && look.window->y == -27);
  EXPECT_NE(look.depth, 32) << "a see-through visual that nothing blends";
  EXPECT_GT(look.desktop_share, 0.9) << "the highlight hides the desktop (" << std::hex << look.desktop_colour
                                      << ") behind it at " << describe(look.window);
  EXPECT_GE(look.ring_pixels, 20u) << "the ring does not show";
}

TEST(DesktopPanel, HighlightWithACompositorKeepsItsSeeThroughLook) {
  if (const auto tool = Desktop::missing(false, true)) GTEST_SKIP() << "needs " << *tool;
  Desktop d;
  d.start(false, true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return d.x->selection_owned("_NET_WM_CM_S0"); })) << "the compositor never started";
  const HighlightLook look = highlight_on(d, "highlight-compositor");
  ASSERT_TRUE(look.window);
  EXPECT_EQ(look.depth, 32) << "the see-through visual is gone under a compositor";
  EXPECT_GT(look.desktop_share, 0.9) << "the highlight hides the desktop (" << std::hex << look.desktop_colour
                                      << ") behind it at " << describe(look.window);
  EXPECT_GE(look.ring_pixels, 20u) << "the ring does not show";
}

}  // namespace
}  // namespace zuvra
