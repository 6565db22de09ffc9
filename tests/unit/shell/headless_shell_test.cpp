/*
 * Drives HeadlessShell directly, with no display server, and checks what it reports about
 * monitors, windows, the tray, events and the main loop. Window and tray calls take effect at once
 * and can be read back by label or id, and desktop changes reach their observer during the call.
 * Moved handlers, tray clicks and posted tasks wait in a queue instead, until run_pending or run
 * executes them on the calling thread. Each case builds its own shell, so no state passes from one
 * to the next.
 */
#include "platform/headless_shell.h"

#include <gtest/gtest.h>

#include <thread>

namespace zuvra {
namespace {

TEST(HeadlessShell, OneFullHdMonitorByDefault) {
  HeadlessShell shell;
  const auto m = shell.primary_monitor();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(m->scale, 1.0);
  EXPECT_EQ(shell.monitors().size(), 1u);
  // The right edge is exclusive: x = 1919.5 is still on the 1920 wide monitor, x = 1920 is already
  // off it.
  EXPECT_TRUE(shell.monitor_at(1919.5, 0));
  EXPECT_FALSE(shell.monitor_at(1920, 0));
  EXPECT_FALSE(shell.monitor_at(-1, 500));
}

// The point is scaled by the monitor being tested before the bounds check. On the left one (1439,
// 899) becomes (2878, 1798), just inside 2880 x 1800. Unscaled, (2000, 1000) would also fall
// inside it, but doubled it is (4000, 2000) and misses.
TEST(HeadlessShell, MonitorAtMeasuresEachMonitorInItsOwnScale) {
  HeadlessShell shell({{}, {Monitor{"left", {0, 0}, {2880, 1800}, 2.0}, Monitor{"right", {2880, 0}, {1920, 1080}, 1.0}}});
  EXPECT_EQ(shell.monitor_at(1439, 899)->name, "left");  // logical points of a scale-2 monitor
  EXPECT_EQ(shell.monitor_at(2900, 10)->name, "right");
  EXPECT_FALSE(shell.monitor_at(2000, 1000));  // below the right monitor
}

TEST(HeadlessShell, WindowsByLabel) {
  HeadlessShell shell({{}, {Monitor{"hi-dpi", {0, 0}, {2880, 1800}, 2.0}}});
  // The shell builds a window's url by passing its label and page through this function, so the
  // label prefix shows that both arrived.
  shell.set_page_address([](const std::string& label, const std::string& page) { return label + ":" + page; });

  WindowOptions toast;
  toast.label = "toast";
  toast.page = "index.html?mode=toast&msg=Hi";
  toast.width = 190;
  toast.height = 44;
  toast.x = 100;
  toast.y = 40;
  toast.focused = false;
  ASSERT_TRUE(shell.create_window(toast));
  EXPECT_FALSE(shell.create_window(toast)) << "labels are unique";

  const auto w = shell.window("toast");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, "toast:index.html?mode=toast&msg=Hi");
  // Options are in logical points and results in physical pixels: at scale 2, (100, 40) becomes
  // (200, 80) and 190 x 44 becomes 380 x 88.
  EXPECT_EQ(w->position, (PhysicalPoint{200, 80}));
  EXPECT_EQ(w->size, (PhysicalSize{380, 88}));
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->focused);
  EXPECT_EQ(shell.window_scale("toast"), 2.0);

  // No x or y is given, so the shell chooses the place itself.
  WindowOptions centred;
  centred.label = "onboarding";
  centred.width = 680;
  centred.height = 880;
  ASSERT_TRUE(shell.create_window(centred));
  // With its frame (40 points of it in height) it does not fit the screen: as high as fits, at the top.
  EXPECT_EQ(shell.window_size("onboarding"), (PhysicalSize{1360, 1800 - 80}));
  // The frame also takes 8 points of width, 16 pixels here, so x is (2880 - 1360 - 16) / 2 = 752.
  // The height asked for was 1760 pixels, and with 80 of frame that makes 1840, more than the 1800
  // available.
  EXPECT_EQ(shell.window_position("onboarding"), (PhysicalPoint{(2880 - 1360 - 16) / 2, 0}));

  EXPECT_TRUE(shell.hide_window("toast"));
  EXPECT_EQ(shell.window_visible("toast"), false);
  EXPECT_TRUE(shell.set_ignore_cursor_events("toast", true));
  EXPECT_TRUE(shell.window("toast")->ignore_cursor_events);
  EXPECT_TRUE(shell.close_window("toast"));

  // A missing window: every operation says so and nothing happens.
  EXPECT_FALSE(shell.has_window("toast"));
  EXPECT_FALSE(shell.show_window("toast"));
  EXPECT_FALSE(shell.move_window("toast", {1, 1}));
  EXPECT_FALSE(shell.window_size("toast"));
  EXPECT_FALSE(shell.window_visible("toast"));
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"onboarding"});

  // No policy is reported until one has been set.
  EXPECT_FALSE(shell.activation_policy());
  shell.set_activation_policy(ActivationPolicy::Regular);
  EXPECT_EQ(shell.activation_policy(), ActivationPolicy::Regular);
}

TEST(HeadlessShell, AWindowWithoutAPlaceFitsTheWorkAreaWithItsFrame) {
  // 1280 x 800 with a 30 pixel panel along the top.
  Monitor screen{"small", {0, 0}, {1280, 800}, 1.0};
  // The work area is what the panel leaves free: it starts at y = 30 and is 770 high, ending at
  // the screen's bottom edge.
  screen.work_position = {0, 30};
  screen.work_size = {1280, 770};
  struct Case {
    double width, height;
    bool decorations;
    PhysicalSize size;
    PhysicalPoint position;
  };
  for (const Case& c : {
           // The frame adds 8 to the width and 40 to the height. Here 880 + 40 exceeds 770, so the
           // height drops to 770 - 40 = 730 and the window starts at the top of the area, y = 30.
           // The next case fits: 300 + 40 = 340, so y is 30 + 215 = 245.
           Case{680, 880, true, {680, 730}, {(1280 - 688) / 2, 30}},           // the onboarding window: made lower
           Case{400, 300, true, {400, 300}, {(1280 - 408) / 2, 30 + (770 - 340) / 2}},  // fits: centred in the area
           Case{600, 900, false, {600, 770}, {(1280 - 600) / 2, 30}},          // no frame: the whole height
       }) {
    // A fresh shell for each case, since the label "w" could not be created twice in one shell.
    HeadlessShell shell({{}, {screen}});
    WindowOptions w;
    w.label = "w";
    w.width = c.width;
    w.height = c.height;
    w.decorations = c.decorations;
    ASSERT_TRUE(shell.create_window(w));
    EXPECT_EQ(shell.window_size("w"), c.size) << c.width << "x" << c.height;
    EXPECT_EQ(shell.window_position("w"), c.position) << c.width << "x" << c.height;
    // Centring again keeps it inside the work area.
    shell.center_window("w");
    EXPECT_GE(shell.window_position("w")->y, 30);
  }
}

// Covers both the order of the reports and their absence: a refused create, a repeated show, hide
// or close, and a show of an unknown label must add nothing to the list.
TEST(HeadlessShell, DesktopChangesReachTheObserverOncePerRealChange) {
  HeadlessShell shell;
  shell.set_page_address([](const std::string& label, const std::string& page) { return label + ":" + page; });
  std::vector<std::string> seen;
  shell.on_desktop_change([&](const DesktopChange& c) {
    // The observer may look at the shell: no lock of the shell is held while it runs.
    const bool exists = shell.has_window(c.label);
    // A " ?" suffix marks a report that disagrees with the shell's state. An opened window must
    // already be findable, and a closed one must already be gone.
    switch (c.kind) {
      case DesktopChange::Kind::Opened: seen.push_back("opened " + c.label + " " + c.url + (exists ? "" : " ?")); break;
      case DesktopChange::Kind::Shown: seen.push_back("shown " + c.label); break;
      case DesktopChange::Kind::Hidden: seen.push_back("hidden " + c.label); break;
      case DesktopChange::Kind::Closed: seen.push_back("closed " + c.label + (exists ? " ?" : "")); break;
      case DesktopChange::Kind::Policy:
        seen.push_back(c.policy == ActivationPolicy::Accessory ? "accessory" : "regular");
        break;
    }
  });

  WindowOptions popup;
  popup.label = "popup";
  popup.page = "index.html";
  // Created hidden, so it reports "opened" alone. The overlay keeps the default visibility and
  // reports "opened" and then "shown".
  popup.visible = false;
  WindowOptions overlay;
  overlay.label = "break-overlay-0";
  overlay.page = "index.html?mode=break-overlay";
  ASSERT_TRUE(shell.create_window(popup));
  ASSERT_TRUE(shell.create_window(overlay));
  EXPECT_FALSE(shell.create_window(overlay));  // refused: no change
  shell.show_window("popup");
  shell.show_window("popup");
  shell.hide_window("popup");
  shell.hide_window("popup");
  shell.set_activation_policy(ActivationPolicy::Accessory);
  shell.close_window("break-overlay-0");
  shell.close_window("break-overlay-0");
  shell.show_window("missing");

  EXPECT_EQ(seen, (std::vector<std::string>{"opened popup popup:index.html",
                                            "opened break-overlay-0 break-overlay-0:index.html?mode=break-overlay",
                                            "shown break-overlay-0", "shown popup", "hidden popup", "accessory",
                                            "closed break-overlay-0"}));
}

TEST(HeadlessShell, MovesReachTheMovedHandlerOnTheMainThreadInOrder) {
  HeadlessShell shell;
  WindowOptions popup;
  popup.label = "popup";
  popup.width = 160;
  popup.height = 28;
  popup.x = 0;
  popup.y = 0;
  shell.create_window(popup);
  std::vector<PhysicalPoint> moves;
  shell.on_window_moved("popup", [&](PhysicalPoint p) { moves.push_back(p); });

  shell.move_window("popup", {10, 20});
  shell.move_window("popup", {10, 20});  // no change, no event
  shell.resize_window("popup", {332, 500});  // a resize alone is no move
  // Position and size change in one call, which gives a single move event.
  shell.set_window_frame("popup", {30, 40}, {332, 600});
  // Centring uses the size set just before, 332 x 600, so the expected place is (794, 240).
  shell.center_window("popup");
  EXPECT_TRUE(moves.empty()) << "handlers run on the main thread only";
  // Runs the queued handlers on this thread. Each receives the position from its own move, not the
  // latest one.
  shell.run_pending();
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[0], (PhysicalPoint{10, 20}));
  EXPECT_EQ(moves[1], (PhysicalPoint{30, 40}));
  EXPECT_EQ(moves[2], (PhysicalPoint{(1920 - 332) / 2, (1080 - 600) / 2}));
}

TEST(HeadlessShell, TrayRecordsItsLookAndDeliversClicksOnTheMainThread) {
  HeadlessShell shell;
  std::vector<TrayClick> clicks;
  // Two pixels of four bytes each: the byte count must be width x height x 4.
  const TrayImage idle{2, 1, {255, 255, 255, 255, 0, 0, 0, 0}};
  ASSERT_TRUE(shell.create_tray({"zuvra-tray", idle, true, [&](const TrayClick& c) { clicks.push_back(c); }}));
  // Tray ids are unique, like window labels.
  EXPECT_FALSE(shell.create_tray({"zuvra-tray", idle, true, {}}));

  const TrayImage green{1, 1, {50, 215, 75, 255}};
  EXPECT_TRUE(shell.set_tray_template("zuvra-tray", false));
  EXPECT_TRUE(shell.set_tray_image("zuvra-tray", green));
  EXPECT_TRUE(shell.set_tray_tooltip("zuvra-tray", "Zuvra paused"));
  auto t = shell.tray("zuvra-tray");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->image, green);
  EXPECT_FALSE(t->template_image);
  EXPECT_EQ(t->tooltip, "Zuvra paused");
  // Passing nullopt removes the tooltip, so reading it back gives no value.
  EXPECT_TRUE(shell.set_tray_tooltip("zuvra-tray", std::nullopt));
  EXPECT_FALSE(shell.tray("zuvra-tray")->tooltip);

  // The icon sits under the primary monitor's top edge, 80 pixels from its right edge.
  const auto r = shell.tray_rect("zuvra-tray");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x + r->width / 2, 1920 - 80);
  EXPECT_EQ(r->y + r->height / 2, 12);

  EXPECT_FALSE(shell.set_tray_image("other", green));
  TrayClick option;
  option.x = 1840;
  option.y = 12;
  option.modifiers.alt = true;
  // The click is queued, not delivered, so the list stays empty until run_pending.
  shell.click_tray("zuvra-tray", option);
  EXPECT_TRUE(clicks.empty());
  shell.run_pending();
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_TRUE(clicks[0].modifiers.alt);
  EXPECT_EQ(clicks[0].x, 1840);
}

// Fixes the order of a whole run: the hook windows are created, setup runs, Ready is reported,
// queued tasks run in posting order, then come the two exit events. Work posted before run waits
// for Ready.
TEST(HeadlessShell, MainLoopRunsSetupThenTasksUntilExit) {
  HeadlessShell shell;
  std::vector<std::string> seen;
  std::thread::id main_id;
  RunHooks hooks;
  hooks.windows = {WindowOptions{.label = "popup", .visible = false}};
  hooks.setup = [&] {
    seen.push_back(shell.has_window("popup") ? "setup with popup" : "setup without popup");
    main_id = std::this_thread::get_id();
  };
  hooks.on_event = [&](RunEvent e) {
    seen.push_back(e == RunEvent::Ready ? "ready" : e == RunEvent::ExitRequested ? "exit requested" : "exit");
  };
  shell.post_to_main([&] { seen.push_back("task 1"); });
  std::thread poster([&] {
    shell.post_to_main([&] {
      seen.push_back("task 2");
      shell.request_exit(3);
      // Posted after the exit request, so it is dropped although the loop has not returned yet.
      shell.post_to_main([&] { seen.push_back("never"); });
    });
  });
  // Joining before run guarantees that task 2 is queued behind task 1, which keeps the expected
  // order fixed.
  poster.join();
  // run returns the code given to request_exit.
  EXPECT_EQ(shell.run(hooks), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup with popup", "ready", "task 1", "task 2", "exit requested",
                                            "exit"}));
  // Setup ran on the thread that called run, which is the main thread for the shell.
  EXPECT_EQ(main_id, std::this_thread::get_id());

  bool ran = false;
  shell.post_to_main([&] { ran = true; });  // after the loop: dropped
  shell.run_pending();
  EXPECT_FALSE(ran);
}

// The page sink receives every event emitted here, while a listener hears just the name it
// registered for, so "expand" is missing from heard.
TEST(HeadlessShell, EventsReachListenersAndThePagesSink) {
  HeadlessShell shell;
  std::vector<std::string> pages;
  std::vector<ordered_json> heard;
  shell.set_page_sink([&](std::string_view e, const ordered_json& p) { pages.push_back(std::string(e) + p.dump()); });
  shell.listen("tray-shortcut", [&](const ordered_json& p) { heard.push_back(p); });
  shell.emit("tray-shortcut", "break");
  shell.emit("expand", nullptr);
  // The payload is dumped as JSON text: a string keeps its quotes and nullptr becomes null.
  EXPECT_EQ(pages, (std::vector<std::string>{"tray-shortcut\"break\"", "expandnull"}));
  EXPECT_EQ(heard, std::vector<ordered_json>{"break"});
}

}  // namespace
}  // namespace zuvra
