// The real program on a desktop as a person has it: Xvfb, openbox and xfce4-panel along the top (its tray hosts the
// program's StatusNotifierItem), signed in against the fake backend through a real Secret Service (with_keyring.sh).
// The pointer on the pill unfolds the panel and leaving folds it back to the pill's size, the popup keeps inside the
// work area below the panel, and the focus goes back to the user's window when the panel folds or hides. The
// menu-bar highlight, without a compositor and with one, lets the desktop show around its ring. Screenshots of each
// state go to $ZUVRA_SHOTS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

std::string fmt_hex(uint32_t c) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", c & 0xffffff);
  return text;
}

// Whether two colours differ by a few steps at most in each channel (a compositor's blending rounds).
bool near(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 6) return false;
  }
  return true;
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
    ASSERT_TRUE(panel) << "the panel could not be set up (no XDG_CONFIG_HOME, or xfconf refused its settings)";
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

// The popup's bridge, from the address a program started with ZUVRA_PRINT_POPUP=1 prints: commands as a page sends
// them.
struct Bridge {
  std::unique_ptr<httplib::Client> client;
  httplib::Headers token;

  static std::optional<Bridge> of(testing::ProgramLaunch& program) {
    const auto url = program.line_after("popup: ");
    const std::string prefix = "http://127.0.0.1:";
    if (!url || url->rfind(prefix, 0) != 0) return std::nullopt;
    Bridge b;
    b.client = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(url->substr(prefix.size())));
    b.token = {{"X-Zuvra-Token", url->substr(url->find("token=") + 6)}};
    return b;
  }

  // The command's answer ({"ok":...}); empty when there was none.
  std::string invoke(const std::string& cmd, const std::string& args = "{}") {
    const auto answer = client->Post("/ipc/invoke", token, R"({"cmd":")" + cmd + R"(","args":)" + args + "}",
                                     "application/json");
    return answer ? answer->body : "";
  }
};

void quit(testing::ProgramLaunch& program) {
  ASSERT_TRUE(signal_process(program.pid(), SIGTERM));
  const auto status = program.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The program signed in on a desktop, its popup's bridge at hand.
struct SignedIn {
  testing::FakeBackend backend;
  testing::TempDir home;
  std::unique_ptr<testing::ProgramLaunch> program;
  std::optional<Bridge> bridge;

  void start(Desktop& d) {
    const auto tokens = backend.issue_tokens(backend.default_user());
    const auto store = open_secret_service();
    ASSERT_TRUE(store) << "no secret service on the session bus";
    save_session(*store, AccountState{true, backend.default_user().email, tokens.access_token, tokens.refresh_token});
    prepare_home(home);
    if (::testing::Test::HasFatalFailure()) return;
    program = std::make_unique<testing::ProgramLaunch>(
        home.path(), "/usr/bin:/bin",
        std::vector<std::string>{"DISPLAY=" + d.display(),
                                 std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                 "SUPABASE_URL=" + backend.url(), "SUPABASE_ANON_KEY=" + backend.key(),
                                 "ZUVRA_PRINT_POPUP=1"});
    bridge = Bridge::of(*program);
    ASSERT_TRUE(bridge) << "the program never said its popup's address";
  }

  // The pill, once it shows with its page drawn.
  std::optional<WindowInspector::Info> wait_pill(WindowInspector& x) {
    std::optional<WindowInspector::Info> pill;
    eventually([&] {
      pill = window_sized(x, program->pid(), 160, 28);
      return pill && x.colours(pill->id) >= 3;
    }, 60s);
    return pill;
  }

  // A click on the tray item, as the panel reports it.
  bool activate(Desktop& d, int cx, int cy) {
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program->pid()) + "-1";
    return testing::run_on_display({"gdbus", "call", "--session", "--dest", item, "--object-path",
                                    "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate",
                                    std::to_string(cx), std::to_string(cy)},
                                   d.display());
  }
};

// Each test's desktop (the program goes first when it ends): Xvfb with openbox, where asked xfce4-panel and a
// compositor, and for most tests the program signed in on it with its pill on screen.
class DesktopPanel : public ::testing::Test {
 protected:
  // The desktop up; false when the test stops here (skipped for a missing tool, or failed).
  bool start_desktop(bool with_panel, bool with_compositor) {
    if (const auto tool = Desktop::missing(with_panel, with_compositor)) {
      skip("needs " + *tool);
      return false;
    }
    d.start(with_panel, with_compositor);
    if (HasFatalFailure()) return false;
    area = d.work_area();
    return true;
  }

  // The program signed in on the desktop, and its pill on screen; false when the test stops here.
  bool sign_in() {
    p.emplace();
    p->start(d);
    if (HasFatalFailure()) return false;
    pid = p->program->pid();
    pill = p->wait_pill(*d.x);
    if (!pill) ADD_FAILURE() << "the pill never showed: " << describe_all(*d.x, pid);
    return pill.has_value();
  }

  // Where most tests begin: the panel (and a compositor where asked), the program signed in, its pill shown.
  bool start_signed_in(bool with_compositor) { return start_desktop(true, with_compositor) && sign_in(); }

  void overlay_stays_on_top(bool with_compositor, const std::string& name);
  void press_keeps_the_anchor(bool with_compositor, const std::string& name);
  void corners_show_the_desktop(bool with_compositor, const std::string& name);

  Desktop d;
  Rect area;  // the work area, below the panel
  std::optional<SignedIn> p;
  pid_t pid = -1;  // the signed-in program's
  std::optional<WindowInspector::Info> pill;

 private:
  static void skip(const std::string& why) { GTEST_SKIP() << why; }
};

TEST_F(DesktopPanel, PopupGrowsShrinksKeepsOffThePanelAndGivesTheFocusBack) {
  if (!start_desktop(true, false)) return;
  WindowInspector& x = *d.x;

  // The user's work: a window of theirs has the focus.
  testing::XDesktop apps(d.display());
  const xcb_window_t work = apps.create_window();
  apps.set_utf8(work, "_NET_WM_NAME", "~/src - Terminal");
  ASSERT_TRUE(eventually([&] {
    d.xdotool({"windowactivate", std::to_string(work)});
    return x.active_window() == work;
  })) << "the user's window never had the focus";

  // The pill shows by itself below the panel, and takes no focus.
  if (!sign_in()) return;
  std::optional<WindowInspector::Info> popup = pill;
  EXPECT_TRUE(inside(*popup, area)) << describe(popup) << " outside the work area below the panel";
  EXPECT_EQ(x.active_window(), work) << "showing the pill took the focus";
  d.shot("desktop-pill", {0, 0, area.width, 300});

  // The pointer on the pill unfolds the panel: the window takes the panel's size, still below the panel.
  const xcb_window_t id = popup->id;
  ASSERT_TRUE(d.xdotool({"mousemove", std::to_string(popup->x + 80), std::to_string(popup->y + 14)}));
  ASSERT_TRUE(eventually([&] {
    popup = popup_of(x, pid);
    return popup && popup->width == 332 && popup->height > 100;
  })) << "the panel never unfolded: " << describe(popup);
  EXPECT_TRUE(inside(*popup, area)) << describe(popup);
  d.shot("desktop-expanded", {0, 0, area.width, popup->y + popup->height + 20});
  // The pointer moving over the unfolded panel's page is still on the panel: it stays unfolded.
  ASSERT_TRUE(d.xdotool({"mousemove", std::to_string(popup->x + 250), std::to_string(popup->y + popup->height - 40)}));
  std::this_thread::sleep_for(1s);
  popup = popup_of(x, pid);
  EXPECT_TRUE(popup && popup->width == 332) << "the panel folded under the pointer: " << describe(popup);

  // The user clicks into the panel (the window manager gives it the focus), then leaves it: it folds back to the
  // pill's size, and the focus goes back to the user's window.
  ASSERT_TRUE(eventually([&] {
    d.xdotool({"windowactivate", std::to_string(id)});
    return x.active_window() == id;
  })) << "the unfolded panel could not take the focus";
  ASSERT_TRUE(d.xdotool({"mousemove", "200", std::to_string(area.y + area.height - 100)}));
  EXPECT_TRUE(eventually([&] {
    popup = popup_of(x, pid);
    return popup && popup->width == 160 && popup->height == 28;
  })) << "the popup kept its unfolded size: " << describe(popup)
       << "; what the panel was told (a state that keeps it open?): " << p->bridge->invoke("get_status");
  EXPECT_TRUE(popup && inside(*popup, area)) << describe(popup);
  EXPECT_TRUE(eventually([&] { return x.active_window() == work; }))
      << "the focus stayed on " << x.active_window() << " after the panel folded";
  d.shot("desktop-collapsed", {0, 0, area.width, 300});

  // A click on the tray item hides the popup; the next shows it hanging below the panel, never over it.
  const int click_x = area.x + area.width - 70;  // on the tray, in the panel
  ASSERT_TRUE(p->activate(d, click_x, 12));
  ASSERT_TRUE(eventually([&] { return !popup_of(x, pid); })) << "the click left the popup open";
  ASSERT_TRUE(p->activate(d, click_x, 12));
  ASSERT_TRUE(eventually([&] {
    popup = popup_of(x, pid);
    return popup && popup->x + popup->width == click_x;
  })) << "the popup does not hang from the click: " << describe_all(x, pid);
  EXPECT_GE(popup->y, area.y) << "the popup covers the panel: " << describe(popup);
  EXPECT_TRUE(inside(*popup, area)) << describe(popup);
  d.shot("desktop-after-click", {0, 0, area.width, 300});

  // Unfolded and focused, then hidden by a click on the item: the focus goes back as well.
  ASSERT_TRUE(d.xdotool({"mousemove", std::to_string(popup->x + 80), std::to_string(popup->y + 14)}));
  ASSERT_TRUE(eventually([&] {
    popup = popup_of(x, pid);
    return popup && popup->width == 332;
  })) << describe(popup);
  ASSERT_TRUE(eventually([&] {
    d.xdotool({"windowactivate", std::to_string(popup->id)});
    return x.active_window() == popup->id;
  }));
  ASSERT_TRUE(p->activate(d, click_x, 12));
  ASSERT_TRUE(eventually([&] { return !popup_of(x, pid); }));
  EXPECT_TRUE(eventually([&] { return x.active_window() == work; }))
      << "the focus stayed on " << x.active_window() << " after the popup hid";

  quit(*p->program);
}

TEST_F(DesktopPanel, PopupHangsFromTheEmbeddedTrayIcon) {
  if (!start_desktop(true, false)) return;
  WindowInspector& x = *d.x;
  // Without a session bus of its own the program has no StatusNotifierItem: its icon is embedded in the panel's
  // tray (XEmbed), which gives the icon's place.
  testing::TempDir home;
  prepare_home(home);
  if (HasFatalFailure()) return;
  testing::ProgramLaunch program(home.path(), "/usr/bin:/bin", {"DISPLAY=" + d.display(), "ZUVRA_PRINT_POPUP=1"});
  auto bridge = Bridge::of(program);
  ASSERT_TRUE(bridge) << "the program never said its popup's address";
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

  // The tour's highlight: its ring centred on the icon, though its square runs past the screen's top.
  ASSERT_EQ(bridge->invoke("highlight_menubar_icon"), R"({"ok":true,"value":null})");
  std::optional<WindowInspector::Info> ring;
  EXPECT_TRUE(eventually([&] {
    ring = window_sized(x, program.pid(), 54, 54);
    return ring && std::abs(ring->x + 27 - (icon->x + icon->width / 2)) <= 1 &&
           std::abs(ring->y + 27 - (icon->y + icon->height / 2)) <= 1;
  })) << "the highlight " << describe(ring) << " is not centred on the icon " << describe(icon);
  d.shot("desktop-embedded-icon-highlight", {0, 0, area.width, 100});
  quit(program);
}

TEST_F(DesktopPanel, TheOnboardingWindowFitsTheWorkAreaOfASmallScreen) {
  if (!start_desktop(true, false)) return;  // 1280 x 800, the panel along the top
  WindowInspector& x = *d.x;
  // A first start: the onboarding window, with the window manager's frame around it.
  testing::TempDir home;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  testing::ProgramLaunch program(
      home.path(), "/usr/bin:/bin",
      {"DISPLAY=" + d.display(), std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")});
  std::optional<WindowInspector::Info> window;
  std::vector<uint32_t> frame;
  ASSERT_TRUE(eventually([&] {
    window.reset();
    for (const auto& w : x.windows_of(program.pid())) {
      if (w.title == "Welcome to Zuvra") window = w;
    }
    if (!window) return false;
    frame = x.cardinals(window->id, "_NET_FRAME_EXTENTS");
    return frame.size() == 4 && x.colours(window->id) >= 3;
  }, 60s)) << "the onboarding window never showed framed:" << describe_all(x, program.pid());
  const Rect outer{window->x - static_cast<int>(frame[0]), window->y - static_cast<int>(frame[2]),
                   window->width + static_cast<int>(frame[0] + frame[1]),
                   window->height + static_cast<int>(frame[2] + frame[3])};
  EXPECT_TRUE(outer.x >= area.x && outer.y >= area.y && outer.x + outer.width <= area.x + area.width &&
              outer.y + outer.height <= area.y + area.height)
      << "the window with its frame, " << outer.width << "x" << outer.height << "+" << outer.x << "+" << outer.y
      << ", runs out of the work area " << area.width << "x" << area.height << "+" << area.x << "+" << area.y;
  EXPECT_EQ(window->width, 680) << "it was narrowed though it fits";
  d.shot("onboarding-small-screen", {0, 0, 1280, 800});
  quit(program);
}

TEST_F(DesktopPanel, TheGuidedTourAfterASignInFromThePanelHasItsFullSize) {
  if (!testing::have_program("curl")) GTEST_SKIP() << "needs curl";
  if (!start_desktop(true, false)) return;
  WindowInspector& x = *d.x;
  // Nobody signed in yet, and the tour never seen.
  testing::FakeBackend backend;
  const auto store = open_secret_service();
  ASSERT_TRUE(store) << "no secret service on the session bus";
  clear_session(*store);
  testing::TempDir home;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  {
    auto db = Storage::open(home / ".local" / "share" / "app.zuvra.desktop" / "zuvra.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.value().set_setting("onboarding_complete", "true").ok());
  }
  // The user's browser follows the sign-in page's redirects back to the program.
  std::filesystem::create_directories(home / "bin");
  std::ofstream(home / "bin" / "xdg-open")
      << "#!/bin/sh\nexec curl -s -o /dev/null -L --max-redirs 5 --max-time 20 \"$1\"\n";
  std::filesystem::permissions(home / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  testing::ProgramLaunch program(
      home.path(), (home / "bin").string() + ":/usr/bin:/bin",
      {"DISPLAY=" + d.display(), std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
       "SUPABASE_URL=" + backend.url(), "SUPABASE_ANON_KEY=" + backend.key(), "ZUVRA_PRINT_POPUP=1"});
  auto bridge = Bridge::of(program);
  ASSERT_TRUE(bridge) << "the program never said its popup's address";

  // The panel opens by itself on the sign-in panel; the user signs in from there.
  std::optional<WindowInspector::Info> popup;
  ASSERT_TRUE(eventually([&] {
    popup = popup_of(x, program.pid());
    return popup && popup->width == 332 && x.colours(popup->id) >= 3;
  }, 60s)) << "the sign-in panel never showed: " << describe(popup);
  d.shot("tour-sign-in-panel", {0, 0, 1280, 800});
  ASSERT_EQ(bridge->invoke("start_oauth", R"({"provider":"google"})"), R"({"ok":true,"value":null})");

  // The tour starts over the open panel, in a window of its own size, and keeps it.
  ASSERT_TRUE(eventually([&] {
    popup = popup_of(x, program.pid());
    return popup && popup->width == 360 && popup->height == 560;
  }, 30s)) << "the tour's window: " << describe(popup);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    popup = popup_of(x, program.pid());
    ASSERT_TRUE(popup && popup->width == 360 && popup->height == 560) << "the tour's window became " << describe(popup);
  }
  d.shot("tour-first-step", {0, 0, 1280, 800});
  quit(program);
}

// Where a window stands in the window manager's stacking, from the bottom; -1 when it is not there.
int stacking_place(WindowInspector& x, xcb_window_t w) {
  const auto stack = x.root_cardinals("_NET_CLIENT_LIST_STACKING");
  for (size_t i = 0; i < stack.size(); ++i) {
    if (stack[i] == w) return static_cast<int>(i);
  }
  return -1;
}

// The enforced break's overlay stays the topmost window of the program: over the popup shown again by a click on
// the tray icon, and over the panel a hover would open.
void DesktopPanel::overlay_stays_on_top(bool with_compositor, const std::string& name) {
  if (!start_signed_in(with_compositor)) return;
  WindowInspector& x = *d.x;
  std::optional<WindowInspector::Info> popup = pill;

  // A session runs (a break is taken in one), then the user steps away for the break.
  ASSERT_EQ(p->bridge->invoke("start_session_now"), R"({"ok":true,"value":null})");
  ASSERT_EQ(p->bridge->invoke("take_break"), R"({"ok":true,"value":null})");
  std::optional<WindowInspector::Info> overlay;
  ASSERT_TRUE(eventually([&] {
    overlay = window_sized(x, pid, 1280, 800);
    return overlay && x.colours(overlay->id) >= 3;
  }, 30s)) << "no overlay:" << describe_all(x, pid);
  const auto overlay_above = [&](const WindowInspector::Info& w) {
    const int o = stacking_place(x, overlay->id), q = stacking_place(x, w.id);
    return o >= 0 && q >= 0 && o > q;
  };
  popup = popup_of(x, pid);
  if (popup) {
    EXPECT_TRUE(eventually([&] { return overlay_above(*popup); })) << "the pill stands over the overlay";
  }

  // A click on the icon (twice when the first hides the popup) shows the popup again: under the overlay.
  const int click_x = area.x + area.width - 70;
  for (int i = 0; i < 2 && !popup_of(x, pid); ++i) {
    ASSERT_TRUE(p->activate(d, click_x, 12));
    eventually([&] { return popup_of(x, pid).has_value(); }, 5s);
  }
  if (!popup_of(x, pid)) {
    ASSERT_TRUE(p->activate(d, click_x, 12));
    ASSERT_TRUE(eventually([&] { return popup_of(x, pid).has_value(); })) << "the click showed no popup";
  }
  popup = popup_of(x, pid);
  EXPECT_TRUE(eventually([&] { return overlay_above(*popup); })) << "the popup shown by a click stands over the overlay";

  // The pointer where the popup is: whatever the popup does under it, the overlay stays on top and shows.
  ASSERT_TRUE(d.xdotool({"mousemove", std::to_string(popup->x + 80), std::to_string(popup->y + 14)}));
  std::this_thread::sleep_for(1500ms);  // time for a hover to unfold the panel
  for (const auto& w : x.windows_of(pid)) {
    if (w.id != overlay->id) {
      EXPECT_TRUE(overlay_above(w)) << describe(w) << " stands over the overlay";
    }
  }
  const auto under_pointer = x.screen(popup->x + 80, popup->y + 14, 1, 1);
  const auto overlay_far = x.screen(area.x + 40, area.y + area.height - 40, 1, 1);
  ASSERT_FALSE(under_pointer.rgb.empty() || overlay_far.rgb.empty());
  EXPECT_TRUE(near(under_pointer.rgb[0], overlay_far.rgb[0]))
      << std::hex << "the screen under the pointer shows " << under_pointer.rgb[0] << ", the overlay "
      << overlay_far.rgb[0];
  d.shot(name, {0, 0, 1280, 800});
  quit(*p->program);
}

TEST_F(DesktopPanel, TheBreakOverlayStaysOnTopWithoutACompositor) {
  overlay_stays_on_top(false, "break-overlay-no-compositor");
}

TEST_F(DesktopPanel, TheBreakOverlayStaysOnTopWithACompositor) {
  overlay_stays_on_top(true, "break-overlay-compositor");
}

// A press held on the unfolded panel's header without moving, then the pointer away: the popup folds back to the
// pill hanging from the same point, and unfolds from there again.
void DesktopPanel::press_keeps_the_anchor(bool with_compositor, const std::string& name) {
  if (!start_signed_in(with_compositor)) return;
  WindowInspector& x = *d.x;
  std::optional<WindowInspector::Info> popup = pill;
  const int right = popup->x + popup->width, top = popup->y;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(d.xdotool({"mousemove", std::to_string(right - 80), std::to_string(top + 14)}));
    ASSERT_TRUE(eventually([&] {
      popup = popup_of(x, pid);
      return popup && popup->width == 332 && popup->height > 100;
    })) << "the panel never unfolded: " << describe(popup);
    EXPECT_EQ(popup->x + popup->width, right) << describe(popup);
    // The user had clicked into the panel (it has the focus); then a press on the header's brand, held for a
    // second and released where it was pressed (the window manager holds the press for a move: the panel loses
    // the focus and folds while the press lasts).
    ASSERT_TRUE(eventually([&] {
      d.xdotool({"windowactivate", std::to_string(popup->id)});
      return x.active_window() == popup->id;
    })) << "the panel could not take the focus";
    ASSERT_TRUE(d.xdotool({"mousemove", std::to_string(popup->x + 45), std::to_string(popup->y + 20)}));
    ASSERT_TRUE(d.xdotool({"mousedown", "1", "sleep", "1", "mouseup", "1"}));
    // Away from it, and a click on the desktop: the panel folds (by itself, or at the latest when it loses the
    // focus).
    ASSERT_TRUE(d.xdotool({"mousemove", "200", std::to_string(area.y + area.height - 100), "sleep", "0.5", "click", "1"}));
    EXPECT_TRUE(eventually([&] {
      popup = popup_of(x, pid);
      return popup && popup->width == 160 && popup->height == 28 && popup->x + popup->width == right &&
             popup->y == top;
    })) << "the pill after the press: " << describe(popup) << ", its right edge belongs at " << right;
    // The pill stays there (a late word of the window manager does not move it).
    std::this_thread::sleep_for(1s);
    popup = popup_of(x, pid);
    ASSERT_TRUE(popup && popup->x + popup->width == right && popup->y == top) << describe(popup);
  }
  d.shot(name, {0, 0, area.width, 300});
  quit(*p->program);
}

TEST_F(DesktopPanel, APressWithoutAMoveKeepsThePopupsAnchor) {
  press_keeps_the_anchor(false, "press-without-move");
}

TEST_F(DesktopPanel, APressWithoutAMoveKeepsThePopupsAnchorWithACompositor) {
  press_keeps_the_anchor(true, "press-without-move-compositor");
}

// The pill and the unfolded panel show the desktop around their rounded corners, with a compositor and without.
void DesktopPanel::corners_show_the_desktop(bool with_compositor, const std::string& name) {
  if (!start_signed_in(with_compositor)) return;
  WindowInspector& x = *d.x;
  // The pixels one in from each corner of a window, against the desktop's colour where no window is (read at each
  // look: a compositor paints its own, and when busy late).
  uint32_t desktop = 0;
  const auto corners_clear = [&](const WindowInspector::Info& w, std::string& seen) {
    const auto far = x.screen(area.x + 10, area.y + area.height - 10, 1, 1);
    desktop = far.rgb.empty() ? 0 : far.rgb[0];
    seen.clear();
    bool clear = true;
    for (const auto& [cx, cy] : {std::pair{w.x + 1, w.y + 1}, std::pair{w.x + w.width - 2, w.y + 1},
                                 std::pair{w.x + 1, w.y + w.height - 2}, std::pair{w.x + w.width - 2, w.y + w.height - 2}}) {
      const auto px = x.screen(cx, cy, 1, 1);
      const uint32_t c = px.rgb.empty() ? 0 : px.rgb[0];
      seen += fmt_hex(c) + " ";
      clear = clear && near(c, desktop);
    }
    return clear;
  };
  std::optional<WindowInspector::Info> popup = pill;
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    popup = window_sized(x, pid, 160, 28);
    return popup && corners_clear(*popup, seen);
  })) << "the pill's corners show " << seen << "over the desktop's " << fmt_hex(desktop);
  d.shot(name + "-pill", {popup->x - 20, popup->y - 10, 200, 48});
  ASSERT_TRUE(d.xdotool({"mousemove", std::to_string(popup->x + 80), std::to_string(popup->y + 14)}));
  ASSERT_TRUE(eventually([&] {
    popup = popup_of(x, pid);
    return popup && popup->width == 332 && popup->height > 100;
  })) << "the panel never unfolded: " << describe(popup);
  EXPECT_TRUE(eventually([&] {
    popup = popup_of(x, pid);
    if (!popup || popup->width != 332 || !corners_clear(*popup, seen)) return false;
    // and the panel itself shows, not still cut to the pill's shape
    const auto middle = x.screen(popup->x + popup->width / 2, popup->y + popup->height / 2, 1, 1);
    return !middle.rgb.empty() && !near(middle.rgb[0], desktop);
  })) << "the panel's corners show " << seen << "over the desktop's " << fmt_hex(desktop);
  d.shot(name + "-panel", {popup->x - 20, popup->y - 10, 372, popup->height + 20});

  // The tour's highlight circles the icon where it was clicked, though the popup hangs lower, below the panel.
  const int click_x = area.x + area.width - 70, click_y = area.y / 2;
  ASSERT_TRUE(p->activate(d, click_x, click_y));
  ASSERT_EQ(p->bridge->invoke("highlight_menubar_icon"), R"({"ok":true,"value":null})");
  std::optional<WindowInspector::Info> ring;
  EXPECT_TRUE(eventually([&] {
    ring = window_sized(x, pid, 54, 54);
    return ring && ring->x + 27 == click_x && ring->y + 27 == click_y;
  })) << "the highlight " << describe(ring) << " is not centred on the click at " << click_x << "," << click_y;
  d.shot(name + "-highlight", {click_x - 60, 0, 120, 60});
  quit(*p->program);
}

TEST_F(DesktopPanel, CornersShowTheDesktopWithoutACompositor) {
  corners_show_the_desktop(false, "corners-no-compositor");
}

TEST_F(DesktopPanel, CornersShowTheDesktopWithACompositor) {
  corners_show_the_desktop(true, "corners-compositor");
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

HighlightLook highlight_on(Desktop& d, const std::string& shot_name) {
  HighlightLook look;
  testing::TempDir home;
  prepare_home(home);
  testing::ProgramLaunch program(
      home.path(), "/usr/bin:/bin",
      {"DISPLAY=" + d.display(), std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
       "ZUVRA_PRINT_POPUP=1"});
  auto bridge = Bridge::of(program);
  EXPECT_TRUE(bridge) << "the program never said its popup's address";
  if (!bridge) return look;
  EXPECT_EQ(bridge->invoke("highlight_menubar_icon"), R"({"ok":true,"value":null})");

  WindowInspector& x = *d.x;
  EXPECT_TRUE(eventually([&] {
    look.window = window_sized(x, program.pid(), 54, 54);
    return look.window.has_value();
  })) << "no highlight window";
  if (!look.window) return look;
  // The desktop's colour where none of the windows is, read at each look: a compositor paints its own background,
  // and a busy one paints it well after it took the screen. Then, once the page painted its ring (and the window
  // took its shape), the screen where the window is.
  const Rect screen = d.work_area();
  uint32_t desktop_colour = 0;
  // Looks at the pixels of the square's corners, outside the circle the ring and its glow fit in (and not under the
  // popup):
  // an opaque square shows its own colour there, a see-through or shaped one the desktop.
  eventually([&] {
    const auto far = x.screen(screen.x + screen.width - 1, screen.y + screen.height - 1, 1, 1);
    desktop_colour = far.rgb.empty() ? 0 : far.rgb[0];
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

TEST_F(DesktopPanel, HighlightWithoutACompositorIsNoOpaqueSquare) {
  if (!start_desktop(false, false)) return;
  const HighlightLook look = highlight_on(d, "highlight-no-compositor");
  ASSERT_TRUE(look.window);
  EXPECT_FALSE(look.window->x == -27 && look.window->y == -27);
  EXPECT_NE(look.depth, 32) << "a see-through visual that nothing blends";
  EXPECT_GT(look.desktop_share, 0.9) << "the highlight hides the desktop (" << std::hex << look.desktop_colour
                                      << ") behind it at " << describe(look.window);
  EXPECT_GE(look.ring_pixels, 20u) << "the ring does not show";
}

TEST_F(DesktopPanel, HighlightWithACompositorKeepsItsSeeThroughLook) {
  if (!start_desktop(false, true)) return;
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
