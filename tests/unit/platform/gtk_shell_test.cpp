// The desktop shell on a private X server with a window manager: two monitors where Xorg's dummy driver is
// installed (else one, on Xvfb), a page served on 127.0.0.1, and a fake tray watcher on a private session bus.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <spawn.h>
#include <sstream>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "detect/break_overlays.h"
#include "fakes/desktop/desktop.h"
#include "fakes/xvfb/xvfb.h"
#include "base/json.h"
#include "platform/gtk_shell.h"
#include "platform/page_channel.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::WindowInspector;

// One 3840x1080 mode that start_two_monitors later covers with two 1920x1080 outputs. The timings
// must lie inside the monitor's ranges: 300 MHz over 3920 dots is about 76.5 kHz per line, and
// over 1100 lines about 70 Hz per frame.
constexpr char kDummyConfig[] = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "3840x1080" 300.00 3840 3848 3880 3920 1080 1081 1084 1100
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "3840x1080"
    Virtual 3840 1080
  EndSubSection
EndSection
)";

// One desktop for the whole test program: GTK opens its display once per process.
struct Desktop {
  testing::TempDir dir;
  testing::XvfbServer xvfb;
  // The process id of the Xorg child, or -1 when there is none to stop.
  pid_t xorg = -1;
  std::string display;
  int monitors = 0;
  std::unique_ptr<testing::DisplayChild> wm;

  // Returns false when a program or driver is missing or a step fails. It may then leave a running
  // Xorg behind, which the constructor ends with stop_xorg before it turns to Xvfb.
  bool start_two_monitors() {
    if (::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", F_OK) != 0 || !testing::have_program("Xorg") ||
        !testing::have_program("xrandr")) {
      return false;
    }
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before Xorg reads it.
    std::ofstream(dir / "dummy.conf") << kDummyConfig;
    // Xorg picks a free display itself and writes its number on the pipe.
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new process; the copy made at descriptor 3
    // below does not carry the flag and is the one Xorg gets.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string conf = (dir / "dummy.conf").string(), log = (dir / "xorg.log").string();
    // -noreset stops the server from resetting when its last client leaves; without it each short
    // xrandr run could undo what the one before set up.
    char* argv[] = {const_cast<char*>("Xorg"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                    const_cast<char*>("-config"), const_cast<char*>(conf.c_str()), const_cast<char*>("-noreset"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), const_cast<char*>("-logfile"),
                    const_cast<char*>(log.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const bool spawned = ::posix_spawnp(&xorg, "Xorg", &fa, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    char ch = 0;
    // Waits up to 10 seconds for each byte and stops at the line break. The parent's own write end
    // is closed by now, so an Xorg that dies early shows up as end of file and not as a long wait.
    pollfd p{fds[0], POLLIN, 0};
    while (spawned && ::poll(&p, 1, 10000) > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    // A failed spawn leaves the id unspecified, and stop_xorg would signal whatever it held.
    if (!spawned) xorg = -1;
    if (number.empty()) return false;
    const std::string d = ":" + number;
    display = d;
    // DUMMY1 is given the mode first, then placed to the right of DUMMY0 at x 1920, which the
    // monitor test expects. The first failing step skips the rest.
    const bool split =
        testing::run_on_display({"xrandr", "--addmode", "DUMMY1", "1920x1080"}, d) &&
        testing::run_on_display({"xrandr", "--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--output",
                                 "DUMMY1", "--mode", "1920x1080", "--pos", "1920x0"},
                                d);
    // A query that probes the outputs: clients that read the current resources without probing see both after it.
    return split && testing::run_on_display({"xrandr", "--query"}, d);
  }

  // Waiting after the signal reaps the child. The id is then reset, so a second call does nothing.
  void stop_xorg() {
    if (xorg > 0) {
      ::kill(xorg, SIGTERM);
      ::waitpid(xorg, nullptr, 0);
    }
    xorg = -1;
  }

  // Prefers two monitors and falls back to one on Xvfb. DISPLAY has to be set here, before
  // GtkShell::open, because GTK connects to the display it finds there.
  Desktop() {
    if (start_two_monitors()) {
      monitors = 2;
    } else {
      stop_xorg();
      if (!xvfb.start()) return;
      display = xvfb.display();
      monitors = 1;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    if (testing::have_program("openbox")) wm = std::make_unique<testing::DisplayChild>(std::vector<std::string>{"openbox"}, display);
  }
  // The window manager is a client of the server, so it goes first.
  ~Desktop() {
    wm.reset();
    stop_xorg();
  }
};

// Built on the first call and kept until the program exits, so a run whose tests never ask for it
// starts no server.
Desktop& desktop() {
  static Desktop d;
  return d;
}

// A page with colours on it, served on 127.0.0.1.
struct PageServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards asked, which the server's threads write and the test's thread reads.
  std::mutex mutex;
  std::vector<std::string> asked;  // the paths asked for
  // httplib tries routes in the order they were added, so the catch-all pattern must come last.
  // Paths answered by the two routes before it are not recorded in asked.
  PageServer() {
    // A page that tries to leave for another origin and to open a window, then moves within its own origin.
    server.Get("/leave.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><script>window.open('/opened');location.href='http://localhost:" +
                          std::to_string(port) + "/away';setTimeout(()=>{location.href='/stay'},300)</script>",
                      "text/html");
    });
    // A see-through page that draws nothing at first, and a 20 x 20 square after a while.
    server.Get("/late.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><body style='margin:0;background:transparent'><script>setTimeout(()=>{"
                      "const d=document.createElement('div');d.style.cssText='width:20px;height:20px;"
                      "background:#f0c020';document.body.appendChild(d)},1500)</script></body>",
                      "text/html");
    });
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(mutex);
        asked.push_back(req.path);
      }
      // Two background colours let the tests tell a painted page from a blank window: they wait
      // until at least two colours are seen.
      res.set_content("<!doctype html><body style='margin:0;background:#2050c0'><div style='background:#f0c020;"
                      "width:50%;height:50%'>Zuvra</div></body>",
                      "text/html");
    });
    // Binding comes before the thread starts, so the port is known when the constructor returns
    // and origin can be built from it.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PageServer() {
    // stop makes listen_after_bind return, without which the join would wait forever.
    server.stop();
    thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  bool was_asked(const std::string& path) {
    std::lock_guard<std::mutex> l(mutex);
    return std::find(asked.begin(), asked.end(), path) != asked.end();
  }
};

// The extents of a window's bounding shape on the X server, or nothing when the window is not shaped.
std::optional<std::pair<unsigned, unsigned>> shape_extents(const std::string& display, unsigned long id) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  Bool bounding = False, clip = False;
  int bx = 0, by = 0, cx = 0, cy = 0;
  unsigned bw = 0, bh = 0, cw = 0, ch = 0;
  const Status ok = XShapeQueryExtents(d, id, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
  XCloseDisplay(d);
  // The extents are filled in for an unshaped window too, as its plain rectangle, so the bounding
  // flag decides.
  if (ok == 0 || !bounding) return std::nullopt;
  return std::make_pair(bw, bh);
}

// Each test gets a fresh folder and page server, while the X display is shared through desktop().
// A test opens a shell, creates its windows on the main thread and then passes its steps to drive,
// which runs them beside the shell's loop. The shells are locals of the tests, so they go before
// pages_, which their address callback uses.
class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (desktop().display.empty()) GTEST_SKIP() << "no X server";
  }

  // keep is how long a hidden window holds on to its web view. The default of three minutes suits
  // tests that do not wait for the view to go; others pass a few hundred milliseconds. The result
  // is null when the shell cannot be opened.
  std::unique_ptr<GtkShell> open(std::chrono::milliseconds keep = std::chrono::minutes(3)) {
    auto shell = GtkShell::open(GtkShellOptions{dir_.path(), keep});
    if (!shell) return nullptr;
    shell->set_page_address(
        [this](const std::string&, const std::string& page) { return pages_.origin() + "/" + page; });
    shell->set_page_origin(pages_.origin());
    return shell;
  }

  // Runs the shell's loop on this (the main) thread while `steps` run on another; the loop ends after them.
  static void drive(GtkShell& shell, const std::function<void()>& steps) {
    std::thread worker;
    RunHooks hooks;
    // The worker is started by run through the setup hook, so no step runs before the shell has
    // entered run.
    hooks.setup = [&] {
      worker = std::thread([&] {
        steps();
        // A failed ASSERT inside steps returns from steps alone, so this line still runs and the
        // loop ends.
        shell.request_exit(0);
      });
    };
    shell.run(hooks);
    worker.join();
  }

  // Counts the live web processes that are direct children of this test program, so those of other
  // programs on the machine are left out.
  static size_t web_processes() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      // Entries without a readable stat file, such as those that are not processes or processes
      // that just ended, are skipped.
      if (!std::getline(stat, line)) continue;
      // The name may itself hold spaces and brackets, so parsing starts two characters past the
      // last closing one: from 12 (name) S 34 it reads state S and parent 34.
      const size_t close = line.rfind(')');
      // The kernel keeps 15 characters of a process name, which cuts WebKitWebProcess to
      // WebKitWebProces.
      if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      // A zombie has already ended and only waits to be reaped, so it does not count.
      if (ppid == ::getpid() && state != 'Z') ++n;
    }
    return n;
  }

  testing::TempDir dir_;
  PageServer pages_;
};

TEST_F(GtkShellTest, MonitorsAndBreakOverlaysOnEach) {
  auto shell = open();
  ASSERT_TRUE(shell);
  const auto monitors = shell->monitors();
  ASSERT_EQ(monitors.size(), static_cast<size_t>(desktop().monitors));
  if (monitors.size() == 2) {
    EXPECT_EQ(monitors[0].position, (PhysicalPoint{0, 0}));
    EXPECT_EQ(monitors[1].position, (PhysicalPoint{1920, 0}));
    EXPECT_EQ(monitors[1].size, (PhysicalSize{1920, 1080}));
    EXPECT_EQ(shell->monitor_at(2000, 10)->position.x, 1920);
  }
  App app(*shell);
  // A hidden window beside the overlays: windows_of should list the overlays alone, and closing
  // them must leave this one in place.
  WindowOptions popup;
  popup.label = "popup";
  popup.visible = false;
  shell->create_window(popup);
  drive(*shell, [&] {
    WindowInspector x(desktop().display);
    // The steps run on the worker, so calls that touch app are handed to the main thread.
    shell->post_to_main([&] { open_break_overlays(app); });
    std::vector<WindowInspector::Info> shown;
    EXPECT_TRUE(eventually([&] {
      shown = x.windows_of(::getpid());
      // The count is checked along with the cover, so a second overlay on one monitor does not
      // pass. With two monitors one window must sit at 0,0 and the other at 1920,0, each
      // 1920x1080.
      if (shown.size() != monitors.size()) return false;
      for (const Monitor& m : monitors) {
        const bool covered = std::any_of(shown.begin(), shown.end(), [&](const auto& w) {
          return w.x == m.position.x && w.y == m.position.y && w.width == static_cast<int>(m.size.width) &&
                 w.height == static_cast<int>(m.size.height);
        });
        if (!covered) return false;
      }
      return true;
    })) << "overlays shown: " << shown.size();
    for (const auto& w : shown) EXPECT_NE(std::find(w.states.begin(), w.states.end(), "_NET_WM_STATE_ABOVE"), w.states.end());
    shell->post_to_main([&] { close_break_overlays(app); });
    EXPECT_TRUE(eventually([&] { return x.windows_of(::getpid()).empty(); })) << "overlays left open";
    EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"popup"});
  });
}

TEST_F(GtkShellTest, DuringABreakOnlyTheOverlaysFloatAbove) {
  auto shell = open();
  ASSERT_TRUE(shell);
  App app(*shell);
  WindowOptions popup;
  popup.label = "popup";
  popup.decorations = false;
  popup.always_on_top = true;
  popup.resizable = false;
  // This size doubles as the popup's mark: popup_above finds the window by 160x28, while an
  // overlay is as large as its monitor.
  popup.width = 160;
  popup.height = 28;
  popup.x = 1700;
  popup.y = 30;
  shell->create_window(popup);
  drive(*shell, [&] {
    WindowInspector x(desktop().display);
    auto above = [&](const WindowInspector::Info& w) {
      return std::find(w.states.begin(), w.states.end(), "_NET_WM_STATE_ABOVE") != w.states.end();
    };
    // Empty while the popup is not on screen, so comparing with true or false fails in that case
    // and the wait goes on.
    auto popup_above = [&]() -> std::optional<bool> {
      for (const auto& w : x.windows_of(::getpid())) {
        if (w.width == 160 && w.height == 28) return above(w);
      }
      return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return popup_above() == true; })) << "the popup never floated";
    shell->post_to_main([&] { open_break_overlays(app); });
    EXPECT_TRUE(eventually([&] {
      const auto shown = x.windows_of(::getpid());
      // With two monitors this asks for three windows, two of them above, and the popup not among
      // those two.
      const size_t floating = std::count_if(shown.begin(), shown.end(), above);
      return shown.size() == static_cast<size_t>(desktop().monitors) + 1 &&
             floating == static_cast<size_t>(desktop().monitors) && popup_above() == false;
    })) << "the popup still floats beside the overlays";
    shell->post_to_main([&] { close_break_overlays(app); });
    EXPECT_TRUE(eventually([&] { return x.windows_of(::getpid()).size() == 1 && popup_above() == true; }))
        << "the popup did not float again after the break";
  });
}

TEST_F(GtkShellTest, AFixedSizeWindowTakesEverySizeGivenSmallerAsWellAsLarger) {
  auto shell = open();
  ASSERT_TRUE(shell);
  WindowOptions w;
  w.label = "popup";
  w.decorations = false;
  w.resizable = false;
  w.width = 160;
  w.height = 28;
  w.x = 600;
  w.y = 40;
  shell->create_window(w);
  drive(*shell, [&] {
    WindowInspector x(desktop().display);
    // The sizes go up, down, up and down again; the last, 200x34, is what the window must still
    // have after the outside resize below.
    for (const PhysicalSize size : {PhysicalSize{332, 480}, PhysicalSize{160, 28}, PhysicalSize{360, 560},
                                    PhysicalSize{200, 34}}) {
      shell->resize_window("popup", size);
      std::vector<WindowInspector::Info> shown;
      EXPECT_TRUE(eventually([&] {
        shown = x.windows_of(::getpid());
        return shown.size() == 1 && shown[0].width == static_cast<int>(size.width) &&
               shown[0].height == static_cast<int>(size.height);
      })) << "asked " << size.width << "x" << size.height << ", got "
          << (shown.empty() ? std::string("none")
                            : std::to_string(shown[0].width) + "x" + std::to_string(shown[0].height));
    }
    // The user cannot resize it: the window manager is told its least and largest size are the one given.
    const auto id = shell->native_window_id("popup");
    ASSERT_TRUE(id);
    ASSERT_TRUE(testing::run_on_display({"xdotool", "windowsize", std::to_string(*id), "500", "500"},
                                        desktop().display));
    // Nothing signals that a resize was refused, so the test gives it time to show.
    std::this_thread::sleep_for(500ms);
    const auto shown = x.windows_of(::getpid());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].width, 200);
    EXPECT_EQ(shown[0].height, 34);
  });
}

TEST_F(GtkShellTest, HiddenWindowKeepsItsViewForAWhileThenLetsItGo) {
  // Long enough to see the view still there right after hiding, short enough to wait out.
  auto shell = open(600ms);
  ASSERT_TRUE(shell);
  WindowOptions w;
  w.label = "popup";
  w.visible = false;
  w.decorations = false;
  w.width = 200;
  w.height = 120;
  w.x = 100;
  w.y = 80;
  ASSERT_TRUE(shell->create_window(w));
  drive(*shell, [&] {
    WindowInspector x(desktop().display);
    EXPECT_FALSE(shell->has_web_view("popup")) << "a hidden window made its view before it was shown";
    shell->show_window("popup");
    EXPECT_TRUE(eventually([&] {
      const auto shown = x.windows_of(::getpid());
      return shown.size() == 1 && x.colours(shown[0].id) >= 2;
    })) << "the page never painted";
    EXPECT_TRUE(shell->has_web_view("popup"));
    EXPECT_GE(web_processes(), 1u);

    shell->hide_window("popup");
    EXPECT_TRUE(eventually([&] { return x.windows_of(::getpid()).empty(); }));
    EXPECT_TRUE(shell->has_web_view("popup")) << "the view went at once";
    EXPECT_TRUE(eventually([&] { return !shell->has_web_view("popup"); }, 5s)) << "the view outlived its keep time";
    EXPECT_TRUE(eventually([&] { return web_processes() == 0; }, 10s)) << "a web process outlived the views";

    shell->show_window("popup");  // made anew, where it was
    std::vector<WindowInspector::Info> shown;
    EXPECT_TRUE(eventually([&] {
      shown = x.windows_of(::getpid());
      // The window's place must survive the loss of its view; -1,-1 in the message means that no
      // position is recorded.
      return shown.size() == 1 && shown[0].x == 100 && shown[0].y == 80 && shown[0].width == 200;
    })) << (shown.empty() ? "not shown"
                          : std::to_string(shown[0].x) + "," + std::to_string(shown[0].y) + " " +
                                std::to_string(shown[0].width) + "x" + std::to_string(shown[0].height))
      << " recorded at " << shell->window_position("popup").value_or(PhysicalPoint{-1, -1}).x << ","
      << shell->window_position("popup").value_or(PhysicalPoint{-1, -1}).y;
    shell->close_window("popup");
    EXPECT_TRUE(eventually([&] { return !shell->has_web_view("popup") && x.windows_of(::getpid()).empty(); }));
    // Closing differs from hiding: the shell forgets the label as well as the view.
    EXPECT_FALSE(shell->has_window("popup"));
  });
}

// Once the last view is gone the shell hands back the web engine's pages; the popup then opens and paints as before.
TEST_F(GtkShellTest, AfterTheLastViewsMemoryWentBackThePopupStillPaints) {
  auto shell = open(300ms);
  ASSERT_TRUE(shell);
  WindowOptions w;
  w.label = "popup";
  w.visible = false;
  w.decorations = false;
  w.width = 200;
  w.height = 120;
  ASSERT_TRUE(shell->create_window(w));
  drive(*shell, [&] {
    WindowInspector x(desktop().display);
    auto painted = [&] {
      const auto shown = x.windows_of(::getpid());
      return shown.size() == 1 && x.colours(shown[0].id) >= 2;
    };
    shell->show_window("popup");
    EXPECT_TRUE(eventually(painted)) << "the page never painted";
    shell->hide_window("popup");
    EXPECT_TRUE(eventually([&] { return !shell->has_web_view("popup"); }, 5s));
    std::this_thread::sleep_for(7s);  // past the hand-back, a few seconds after the last view

    shell->show_window("popup");
    EXPECT_TRUE(eventually(painted)) << "the page never painted again";
    shell->close_window("popup");
    EXPECT_TRUE(eventually([&] { return x.windows_of(::getpid()).empty(); }));
  });
}

TEST_F(GtkShellTest, MovesByTheUserReachTheMovedHandler) {
  if (!testing::have_program("xdotool")) GTEST_SKIP() << "no xdotool";
  auto shell = open();
  ASSERT_TRUE(shell);
  WindowOptions w;
  w.label = "popup";
  w.decorations = false;
  w.width = 160;
  w.height = 28;
  w.x = 50;
  w.y = 60;
  ASSERT_TRUE(shell->create_window(w));
  // Guards moves, which the handler fills while the steps on the worker read it.
  std::mutex m;
  std::vector<PhysicalPoint> moves;
  shell->on_window_moved("popup", [&](PhysicalPoint p) {
    std::lock_guard<std::mutex> l(m);
    moves.push_back(p);
  });
  drive(*shell, [&] {
    ASSERT_TRUE(eventually([&] { return shell->native_window_id("popup").has_value(); }));
    const std::string id = std::to_string(*shell->native_window_id("popup"));
    // The user's move, made again while the program's own placement may still be settling on a busy machine (it
    // would put the window back where it was asked to be).
    EXPECT_TRUE(eventually([&] {
      // The check comes first, so a move that has taken effect ends the wait; otherwise the move
      // is asked for again and looked at on the next try.
      if (shell->window_position("popup") == PhysicalPoint{300, 200}) return true;
      testing::run_on_display({"xdotool", "windowmove", id, "300", "200"}, desktop().display);
      return false;
    }, 20s));
    std::lock_guard<std::mutex> l(m);
    ASSERT_FALSE(moves.empty());
    // Earlier entries may come from the window's own placement, so the last one alone is compared.
    EXPECT_EQ(moves.back(), (PhysicalPoint{300, 200}));
  });
}

// The pointer source reports the pointer entering and leaving a window from the window's own crossing events; moving
// within it (onto its page) is no crossing, and a window hidden under the pointer counts as left.
TEST_F(GtkShellTest, ThePointerCrossingAWindowsEdgeIsReported) {
  if (!testing::have_program("xdotool")) GTEST_SKIP() << "no xdotool";
  auto shell = open();
  ASSERT_TRUE(shell);
  WindowOptions w;
  w.label = "popup";
  w.decorations = false;
  w.focused = false;
  w.width = 200;
  w.height = 120;
  w.x = 400;
  w.y = 300;
  ASSERT_TRUE(shell->create_window(w));
  std::mutex m;
  std::vector<bool> crossings;
  const auto pointer = shell->pointer_source();
  ASSERT_TRUE(pointer->on_crossing("popup", [&](bool in) {
    std::lock_guard<std::mutex> l(m);
    crossings.push_back(in);
  }));
  // Compares the whole history and not just the last entry, so a missing, extra or repeated
  // crossing fails too.
  auto crossed = [&](std::vector<bool> expected) {
    return eventually([&] {
      std::lock_guard<std::mutex> l(m);
      return crossings == expected;
    });
  };
  auto move = [&](int x, int y) {
    return testing::run_on_display({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}, desktop().display);
  };
  drive(*shell, [&] {
    WindowInspector x(desktop().display);
    // The pointer starts outside the window, so the first move in is a real crossing.
    ASSERT_TRUE(move(10, 10));
    ASSERT_TRUE(eventually([&] {
      const auto shown = x.windows_of(::getpid());
      return shown.size() == 1 && shown[0].x == 400 && shown[0].y == 300 && x.colours(shown[0].id) >= 2;
    })) << "the window never showed its page";
    // The window spans x 400 to 600 and y 300 to 420: 450,330 and 560,400 lie inside, 900,700
    // outside and 500,360 inside again.
    ASSERT_TRUE(move(450, 330));
    EXPECT_TRUE(crossed({true}));
    ASSERT_TRUE(move(560, 400));  // over the page, still within
    ASSERT_TRUE(move(900, 700));
    EXPECT_TRUE(crossed({true, false}));
    ASSERT_TRUE(move(500, 360));
    EXPECT_TRUE(crossed({true, false, true}));
    shell->hide_window("popup");
    EXPECT_TRUE(crossed({true, false, true, false}));
    shell->show_window("popup");  // shown again under the pointer
    EXPECT_TRUE(crossed({true, false, true, false, true}));
  });
}

TEST_F(GtkShellTest, TrayItemRegistersAgainAndReportsClicks) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  // Plays the panel's side: the item registers with it, and the test reads properties and sends
  // clicks through it.
  testing::FakeWatcher watcher;
  ASSERT_TRUE(watcher.start());
  auto shell = open();
  ASSERT_TRUE(shell);
  std::mutex m;
  std::vector<TrayClick> clicks;
  TrayOptions tray;
  tray.id = "zuvra-tray";
  // 32 x 32 pixels of 4 bytes make 4096, in RGBA order. Bytes 0 and 3 are set so that the first
  // pixel can be followed into the ARGB form the panel reads, as 200 then 10.
  tray.image = TrayImage{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  tray.image.rgba[0] = 10;  // red of the first pixel
  tray.image.rgba[3] = 200;  // its alpha
  tray.on_click = [&](const TrayClick& c) {
    std::lock_guard<std::mutex> l(m);
    clicks.push_back(c);
  };
  ASSERT_TRUE(shell->create_tray(tray));
  drive(*shell, [&] {
    const auto item = watcher.wait_item(10s);
    ASSERT_TRUE(item);
    const auto icon = watcher.icon(*item);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->argb[0], 200);  // ARGB, big-endian
    EXPECT_EQ(icon->argb[1], 10);

    // The panel's reads of the item's properties are answered without the main thread: they come while it is busy.
    std::promise<void> release;
    // A shared_future can be copied into the posted lambda, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    shell->post_to_main([&holding, released] {
      holding = true;
      released.wait();
    });
    // Without this wait the reads could be answered before the main thread is blocked, and would
    // prove nothing.
    EXPECT_TRUE(eventually([&] { return holding.load(); }));
    const auto held_icon = watcher.icon(*item);
    const auto names = watcher.property_names(*item);
    // The main thread is let go before the results are checked, so a failed check finds it free to
    // end the loop.
    release.set_value();
    ASSERT_TRUE(held_icon && names) << "a property read waited for the main thread";
    EXPECT_EQ(held_icon->argb[0], 200);
    // Names and order are both compared, so a property added to the item must be added here too.
    EXPECT_EQ(*names, (std::vector<std::string>{"Category", "Id", "Title", "Status", "WindowId", "IconName",
                                                "IconPixmap", "OverlayIconName", "AttentionIconName", "ToolTip",
                                                "ItemIsMenu"}));

    // A new image is told with NewIcon and read as such.
    TrayImage next = tray.image;
    // Alpha moves from 200 to 255 while red stays 10, so byte 0 shows the new image and byte 1 can
    // serve the template check below.
    next.rgba[3] = 255;
    const int icons_before = watcher.new_icons();
    shell->set_tray_image("zuvra-tray", next);
    shell->set_tray_tooltip("zuvra-tray", "3 min focused so far");
    EXPECT_TRUE(eventually([&] { return watcher.new_icons() > icons_before; }));
    EXPECT_TRUE(eventually([&] {
      const auto shown = watcher.icon(*item);
      return shown && shown->argb[0] == 255;
    }));
    EXPECT_TRUE(eventually([&] { return watcher.tooltip(*item).value_or("") == "3 min focused so far"; }));

    // A template image is handed over in the theme's foreground colour (the default theme's is dark), its alpha
    // kept; an image in its own colours again as drawn.
    shell->set_tray_template("zuvra-tray", true);
    EXPECT_TRUE(eventually([&] { return watcher.icon(*item)->argb[1] != 10; }));
    const auto shown = watcher.icon(*item);
    EXPECT_EQ(shown->argb[0], 255);
    // The three colour bytes together must stay below 384, an average under the middle value of
    // 128.
    EXPECT_LT(shown->argb[1] + shown->argb[2] + shown->argb[3], 3 * 128);
    shell->set_tray_template("zuvra-tray", false);
    EXPECT_TRUE(eventually([&] { return watcher.icon(*item)->argb[1] == 10; }));

    ASSERT_TRUE(watcher.call(*item, "Activate", 700, 5));
    ASSERT_TRUE(watcher.call(*item, "SecondaryActivate", 710, 6));
    ASSERT_TRUE(watcher.call(*item, "ContextMenu", 720, 7));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> l(m);
      return clicks.size() == 3;
    }));
    {
      std::lock_guard<std::mutex> l(m);
      ASSERT_EQ(clicks.size(), 3u);
      EXPECT_EQ(clicks[0].x, 700);
      EXPECT_EQ(clicks[0].y, 5);
      EXPECT_TRUE(clicks[0].released);
      EXPECT_EQ(clicks[0].button, MouseButton::Left);
      EXPECT_EQ(clicks[1].button, MouseButton::Middle);  // the host's middle click
      EXPECT_EQ(clicks[2].button, MouseButton::Right);
      EXPECT_EQ(clicks[2].x, 720);
    }

    // The panel restarts: the item registers with the new watcher.
    const int before = watcher.registrations();
    watcher.stop();
    ASSERT_TRUE(watcher.start());
    EXPECT_TRUE(eventually([&] { return watcher.registrations() > before; }, 10s)) << "no new registration";
  });
}

// Without a compositor a see-through window is cut to what its page draws. A page that has drawn nothing when it
// is first looked at (a busy machine) is looked at again once it draws.
TEST_F(GtkShellTest, ASeeThroughPageThatDrawsLateIsShapedOnceItDraws) {
  auto shell = open();
  ASSERT_TRUE(shell);
  WindowOptions w;
  w.label = "late";
  w.page = "late.html";
  w.decorations = false;
  w.transparent = true;
  w.width = 120;
  w.height = 60;
  ASSERT_TRUE(shell->create_window(w));
  drive(*shell, [&] {
    std::optional<unsigned long> id;
    ASSERT_TRUE(eventually([&] { return (id = shell->native_window_id("late")).has_value(); }));
    std::optional<std::pair<unsigned, unsigned>> extents;
    // The wait is well above the page's own delay of 1500 ms.
    EXPECT_TRUE(eventually([&] { return (extents = shape_extents(desktop().display, *id)).has_value(); }, 20s))
        << "the window was never shaped";
    if (extents) {
      // The shape is the 20 x 20 square and not the 120 x 60 window.
      EXPECT_EQ(*extents, std::make_pair(20u, 20u));
    }
  });
}

TEST_F(GtkShellTest, PagesStayOnTheProgramsOriginAndOpenNoWindows) {
  auto shell = open();
  ASSERT_TRUE(shell);
  WindowOptions w;
  w.label = "leaving";
  w.page = "leave.html";
  w.width = 200;
  w.height = 100;
  ASSERT_TRUE(shell->create_window(w));
  drive(*shell, [&] {
    // This wait comes first because the script tries the window and the foreign page before /stay;
    // once /stay is asked for, the two absences below mean something.
    EXPECT_TRUE(eventually([&] { return pages_.was_asked("/stay"); })) << "the page could not move within its origin";
    EXPECT_FALSE(pages_.was_asked("/away")) << "the page left for another origin";
    EXPECT_FALSE(pages_.was_asked("/opened")) << "the page opened a window";
    EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"leaving"});
  });
}

// The program's side of the in-process channel, as a test sees it: pages of its own, every call recorded.
class RecordingChannel : public PageChannel {
 public:
  // The pages try to leave for `foreign` at the end.
  explicit RecordingChannel(const std::string& foreign) : script_(kScript) {
    // Replaces the seven letters of FOREIGN in the script's last move. The script must hold the
    // word, since replace throws on a failed find.
    script_.replace(script_.find("FOREIGN"), 7, foreign);
  }
  struct Call {
    std::string label, cmd, args;
  };
  // For label popup and page index.html this gives the origin followed by
  // /index.html?token=token-of-popup. The token is stored so that caller can map it back to the
  // label.
  std::string page_address(std::string_view origin, const std::string& label, const std::string& page) override {
    std::lock_guard<std::mutex> l(mutex_);
    const std::string token = "token-of-" + label;
    tokens_[label] = token;
    return std::string(origin) + "/" + page + "?token=" + token;
  }
  std::optional<std::string> caller(std::string_view token) const override {
    std::lock_guard<std::mutex> l(mutex_);
    for (const auto& [label, t] : tokens_) {
      if (t == token) return label;
    }
    return std::nullopt;
  }
  // Records the call and answers with its own arguments. done runs after the lock is released, so
  // it may come back into the channel without a deadlock. args must be valid JSON, as it is pasted
  // into the reply: {"n":7} gives {"ok":true,"value":{"n":7}}.
  void call(const std::string& label, const std::string& cmd, std::string_view args,
            std::function<void(std::string)> done) override {
    {
      std::lock_guard<std::mutex> l(mutex_);
      calls_.push_back({label, cmd, std::string(args)});
    }
    done(R"({"ok":true,"value":)" + std::string(args) + "}");
  }
  // popup gets one event, as if kept from before it listened, and other windows an empty list, so
  // the popup's report shows that kept events are passed on.
  std::optional<std::vector<std::string>> listen(const std::string& label) override {
    ++listening;
    if (label == "popup") return std::vector<std::string>{R"({"event":"expand","payload":null})"};
    return std::vector<std::string>{};
  }
  void unlisten(const std::string&) override { --listening; }
  void set_event_sink(std::function<void(const std::string&)> sink) override {
    std::lock_guard<std::mutex> l(mutex_);
    sink_ = std::move(sink);
  }
  // Any other path gets the page itself, index.html among them.
  std::optional<PageFile> file(std::string_view path) const override {
    if (path == "/page.js") return PageFile{script_, "text/javascript; charset=utf-8"};
    if (path == "/page.css") return PageFile{"body { color: rgb(1, 2, 3); }", "text/css; charset=utf-8"};
    if (path == "/plain.css") return PageFile{"html { color: rgb(4, 5, 6); }", "text/css; charset=utf-8"};
    return PageFile{kPage, "text/html"};
  }
  // The policy allows scripts and styles from the page's own origin alone, and nosniff holds files
  // to their declared types. A wrong origin or type would therefore keep the script or a style
  // sheet from loading.
  std::vector<std::pair<std::string, std::string>> file_headers() const override {
    return {{"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'"},
            {"X-Content-Type-Options", "nosniff"}};
  }

  // Copies the sink under the lock and calls it outside, so the sink may use the channel again.
  void emit(const std::string& message) {
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard<std::mutex> l(mutex_);
      sink = sink_;
    }
    if (sink) sink(message);
  }
  // The arguments of the last call of `cmd` from window `label`.
  std::optional<std::string> last(const std::string& label, const std::string& cmd) const {
    std::lock_guard<std::mutex> l(mutex_);
    // Walks from the newest call back, as a page may send the same command several times, such as
    // visibility.
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->label == label && it->cmd == cmd) return it->args;
    }
    return std::nullopt;
  }
  size_t count(const std::string& label, const std::string& cmd) const {
    std::lock_guard<std::mutex> l(mutex_);
    return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.label == label && c.cmd == cmd; });
  }
  std::atomic<int> listening{0};

 private:
  // Listens, asks, reports what it got; tries another window's token and a wrong one; says when it is hidden or
  // shown; passes on every event it hears; finally tries to leave for a foreign page.
  static constexpr std::string_view kPage =
      "<!doctype html><head><link rel='stylesheet' crossorigin href='/page.css'><link rel='stylesheet' href='/plain.css'>"
      "</head><body style='margin:0;background:#2050c0'><script type='module' crossorigin src='/page.js'></script></body>";
  // Each send posts one message and parses the text its promise yields. other carries the token of
  // the opposite window, wrong an unknown one and bare none. The page tries to leave at the end
  // and sends stayed 300 ms later, which can only arrive if that move was stopped.
  static constexpr std::string_view kScript = R"(
const token = new URLSearchParams(location.search).get('token');
const h = window.webkit.messageHandlers.zuvra;
const send = (m) => h.postMessage(m).then((t) => JSON.parse(t));
addEventListener('zuvra-event', (e) => send({token, cmd: 'heard', args: JSON.parse(e.detail)}));
document.addEventListener('visibilitychange', () => send({token, cmd: 'visibility', args: {state: document.visibilityState}}));
(async () => {
  const listened = await send({token, listen: true});
  const answer = await send({token, cmd: 'echo', args: {n: 7}});
  const other = await send({token: 'token-of-popup' === token ? 'token-of-other' : 'token-of-popup', cmd: 'echo', args: {}});
  const wrong = await send({token: 'nope', cmd: 'echo', args: {}});
  const bare = await send({cmd: 'echo', args: {}});
  const css = [getComputedStyle(document.body).color, getComputedStyle(document.documentElement).color];
  await send({token, cmd: 'report', args: {listened, answer, other, wrong, bare, css}});
  location.href = 'FOREIGN/away';
  setTimeout(() => send({token, cmd: 'stayed', args: {}}), 300);
})();
)";
  std::string script_;
  // Mutable so that the const lookups can lock it; it guards the three members below.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
  std::vector<Call> calls_;
  std::function<void(const std::string&)> sink_;
};

TEST_F(GtkShellTest, PagesReachTheProgramThroughTheChannelWithTheirWindowsToken) {
  RecordingChannel channel(pages_.origin());  // outlives the shell
  // Opened without the fixture's open, which would set web addresses from pages_ and not the
  // channel.
  auto shell = GtkShell::open(GtkShellOptions{dir_.path(), std::chrono::minutes(3)});
  ASSERT_TRUE(shell);
  shell->set_page_channel(channel);
  shell->set_page_sink([&](std::string_view, const ordered_json&) {});
  // Two windows, so that each page has a real token of the other to try.
  for (const char* label : {"popup", "other"}) {
    WindowOptions w;
    w.label = label;
    w.page = "index.html";
    w.width = 160;
    w.height = 28;
    ASSERT_TRUE(shell->create_window(w));
  }
  drive(*shell, [&] {
    EXPECT_TRUE(shell->window_url("popup")->starts_with("zuvra://app/index.html?token="));
    ASSERT_TRUE(eventually([&] { return channel.last("popup", "report") && channel.last("other", "report"); }))
        << "the pages never reported";
    const json report = json::parse(*channel.last("popup", "report"));
    // Answered in the view, the kept event first.
    EXPECT_EQ(report["listened"], json::parse(R"({"ok":true,"value":[{"event":"expand","payload":null}]})"));
    EXPECT_EQ(report["answer"], json::parse(R"({"ok":true,"value":{"n":7}})"));
    // The files come with their types: both style sheets apply, the one asked for in CORS mode too.
    EXPECT_EQ(report["css"], json::parse(R"j(["rgb(1, 2, 3)","rgb(4, 5, 6)"])j"));
    // Another window's token, a wrong one and none are refused before the program hears of them.
    for (const char* key : {"other", "wrong", "bare"}) {
      EXPECT_EQ(report[key], json::parse(R"({"ok":false,"error":"missing or wrong token"})")) << key;
    }
    // Each page sent four echo calls, but just the one with its own token went through. Had the
    // other window's token been accepted, the count would be 2.
    EXPECT_EQ(channel.count("popup", "echo"), 1u);
    EXPECT_EQ(channel.count("other", "echo"), 1u);
    EXPECT_EQ(channel.listening.load(), 2);
    // The pages stay on the program's own pages: a foreign one never loads, so it never reaches the channel.
    EXPECT_TRUE(eventually([&] { return channel.last("popup", "stayed") && channel.last("other", "stayed"); }));
    EXPECT_FALSE(pages_.was_asked("/away"));

    // An event reaches every listening page.
    channel.emit(R"({"event":"fg-changed","payload":{"app":"Editor \u2028 </script>"}})");
    EXPECT_TRUE(eventually([&] { return channel.last("popup", "heard") && channel.last("other", "heard"); }));
    // The message holds a line separator and a closing script tag, either of which could break it
    // if it were pasted into script text unescaped; the page must report it back unchanged.
    EXPECT_EQ(json::parse(*channel.last("popup", "heard")),
              json::parse(R"({"event":"fg-changed","payload":{"app":"Editor \u2028 </script>"}})"));

    // A hidden window's page is hidden (its timers can stop), and visible again when shown.
    shell->hide_window("popup");
    EXPECT_TRUE(eventually([&] { return channel.last("popup", "visibility") == R"({"state":"hidden"})"; }))
        << channel.last("popup", "visibility").value_or("never told");
    shell->show_window("popup");
    EXPECT_TRUE(eventually([&] { return channel.last("popup", "visibility") == R"({"state":"visible"})"; }));

    // A closed window's page stops listening.
    shell->close_window("other");
    // Down from 2: popup is still open and listening.
    EXPECT_TRUE(eventually([&] { return channel.listening.load() == 1; }));
  });
}

TEST(X11Hotkey, OnePressPerHoldAndATakenKeyIsRefused) {
  if (desktop().display.empty() || !testing::have_program("xdotool")) GTEST_SKIP() << "needs an X server and xdotool";
  // Two separate instances compete for one key on the same display.
  auto first = make_x11_global_shortcuts(desktop().display);
  auto second = make_x11_global_shortcuts(desktop().display);
  std::atomic<int> presses{0}, releases{0};
  first->set_handler([&](const Shortcut&, ShortcutState s) { ++(s == ShortcutState::Pressed ? presses : releases); });
  const Shortcut hotkey = make_shortcut(Modifiers{.alt = true, .super = true}, KeyCode::F);
  // nullopt means the key was granted; a refusal comes back as a message.
  ASSERT_EQ(first->register_shortcut(hotkey), std::nullopt);
  const auto refused = second->register_shortcut(hotkey);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("taken"), std::string::npos);

  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(testing::run_on_display({"xdotool", "keydown", "alt+super+f"}, desktop().display));
    std::this_thread::sleep_for(700ms);  // long enough for the key to repeat
    ASSERT_TRUE(testing::run_on_display({"xdotool", "keyup", "f", "super", "alt"}, desktop().display));
    // The release ends the hold, so waiting for it first means that repeats during the hold have
    // been counted. Presses equal to round then shows one press per hold.
    EXPECT_TRUE(eventually([&] { return releases == round; }, 5s));
    EXPECT_EQ(presses, round);
  }
  // The letter alone, or with one of the two modifiers, is not the shortcut.
  ASSERT_TRUE(testing::run_on_display({"xdotool", "key", "alt+f"}, desktop().display));
  // No event is expected, so there is nothing to wait for but time; presses stays at the 2 of the
  // rounds above.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(presses, 2);
}

}  // namespace
}  // namespace zuvra
