/*
 * Drives the popup's placement on a headless shell and compares exact physical pixels. A click or
 * default point becomes a stored anchor, the popup hangs from that anchor on the side facing the
 * middle of the monitor, and the result is kept within the usable area. Moves feed back the other
 * way: once pending shell events run, a drag rewrites the anchor, while a resize leaves it where
 * it was. The tests therefore run pending events wherever they need that feedback, and read the
 * anchor or position straight after a call where they don't.
 */
#include "shell/popup_place.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "platform/headless_shell.h"
#include "session/shared_states.h"
#include "shell/popup_anchor.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

// Fields are name, physical origin, physical size and scale; the panel monitors below add the
// origin and size of the work area. The midlines that decide the popup's side are x = 960 and y =
// 540 here.
const Monitor kLaptop{"A", {0, 0}, {1920, 1080}, 1.0};
// Its vertical midline is at 1920 + 960 = 2880, so x = 2000 is in its left half though it lies
// beyond the whole laptop.
const Monitor kRightOfLaptop{"B", {1920, 0}, {1920, 1080}, 1.0};
const Monitor kRetina{"R", {0, 0}, {3840, 2160}, 2.0};
// A second monitor at scale 2 right of the laptop: its physical origin is its logical one times its scale.
const Monitor kRetinaRightOfLaptop{"R2", {3840, 0}, {3840, 2160}, 2.0};
// The laptop with a 30-pixel panel at the top, or at the bottom.
const Monitor kTopPanel{"T", {0, 0}, {1920, 1080}, 1.0, {0, 30}, {1920, 1050}};
// The work area ends at y = 1050, so a popup 34 high can have its top at 1016 at the lowest.
const Monitor kBottomPanel{"P", {0, 0}, {1920, 1080}, 1.0, {0, 0}, {1920, 1050}};

// One hidden popup with its own shell, anchor and record of anchor-changed events, so each test or
// case starts from a clean state.
class Popup {
 public:
  // `at` matters before the popup is shown, because the monitor it sits on is the one it is placed
  // on. The default 200 x 34 is the size behind most of the sums below.
  explicit Popup(std::vector<Monitor> monitors, PhysicalPoint at = {}, PhysicalSize size = {200, 34})
      : shell_(HeadlessOptions{dir_.path(), std::move(monitors)}) {
    WindowOptions w;
    w.label = "popup";
    w.visible = false;
    shell_.create_window(w);
    shell_.set_window_frame("popup", at, size);
    app_.manage<PopupAnchor>(kAnchorLock);
    shell_.set_page_sink([this](std::string_view event, const ordered_json& payload) {
      // The payload is a bare boolean: true when the popup opens upward from its anchor.
      if (event == "anchor-changed") upward_.push_back(payload.get<bool>());
    });
    // The handler goes in before the pending events run, and the record is cleared last, so
    // whatever the set-up itself causes is not counted in a test's events.
    install_popup_moved_handler(app_);
    shell_.run_pending();
    upward_.clear();
  }

  PhysicalPoint position() const { return shell_.window("popup")->position; }
  PhysicalSize size() const { return shell_.window("popup")->size; }
  // Returns a copy taken inside `with`, so a test can hold on to an earlier anchor and compare it
  // with a later one.
  PopupAnchor anchor() { return app_.state<PopupAnchor>().with([](PopupAnchor& a) { return a; }); }
  // Moves the window directly, as a user's drag would, then runs the pending events so that the
  // moved handler has updated the anchor on return.
  void drag_to(PhysicalPoint p) {
    shell_.move_window("popup", p);
    shell_.run_pending();
  }
  // Goes through the dispatcher, as a page's call would, and lets the resulting moves be handled.
  // A failed ASSERT here leaves this helper but not the calling test, which goes on to its own
  // checks.
  void command(const std::string& name, json args) {
    Dispatcher d;
    register_popup_commands(d);
    ASSERT_TRUE(d.dispatch(app_, name, args).value().ok);
    shell_.run_pending();
  }

  // Declaration order is construction order: the shell needs the directory's path and the app
  // needs the shell.
  TempDir dir_;
  HeadlessShell shell_;
  App app_{shell_};
  std::vector<bool> upward_;
};

// Right of the midline the popup's right edge meets the point, otherwise its left edge does; it
// sits 6 pixels below the point, or above it in the lower half. Top right: 1800 - 200 = 1600 and
// 12 + 6 = 18. Bottom right: 1070 - 6 - 34 = 1030. A point at exactly half the height, 540, still
// opens downward. The gap stays 6 physical pixels at scale 2: 24 + 6 = 30.
TEST(PopupPlacement, HangsFromTheClickByItsPlaceOnTheMonitor) {
  struct Case {
    const char* what;
    std::vector<Monitor> monitors;
    PhysicalPoint popup_at;  // where the popup sits before (its monitor gives the scale)
    PhysicalSize size;
    double x, y;
    PhysicalPoint expected;
    bool upward;
  } cases[] = {
      {"tray top right", {kLaptop}, {}, {200, 34}, 1800, 12, {1600, 18}, false},
      {"tray top left", {kLaptop}, {}, {200, 34}, 100, 12, {100, 18}, false},
      {"tray bottom right", {kLaptop}, {}, {200, 34}, 1800, 1070, {1600, 1030}, true},
      {"tray bottom left", {kLaptop}, {}, {200, 34}, 10, 900, {10, 860}, true},
      {"tray on the right edge, middle height", {kLaptop}, {}, {200, 34}, 1910, 540, {1710, 546}, false},
      {"wider than the room left of the point", {kLaptop}, {}, {1200, 34}, 1000, 12, {0, 18}, false},
      {"taller than the monitor", {kLaptop}, {}, {200, 1200}, 1800, 12, {1600, 0}, false},
      {"scale 2", {kRetina}, {}, {400, 68}, 3600, 24, {3200, 30}, false},
      {"second monitor", {kLaptop, kRightOfLaptop}, {3000, 100}, {200, 34}, 3700, 12, {3500, 18}, false},
      {"second monitor, left half", {kLaptop, kRightOfLaptop}, {3000, 100}, {200, 34}, 2000, 12, {2000, 18},
       false},
      {"kept on its own monitor", {kLaptop, kRightOfLaptop}, {3000, 100}, {1200, 34}, 3000, 12, {1920, 18},
       false},
      {"second monitor at scale 2", {kLaptop, kRetinaRightOfLaptop}, {5000, 500}, {400, 68}, 7500, 30,
       {7100, 36}, false},
      {"second monitor at scale 2, bottom", {kLaptop, kRetinaRightOfLaptop}, {5000, 500}, {400, 68}, 7500, 2150,
       {7100, 2076}, true},
      {"no monitor: left and down, never negative", {}, {}, {200, 34}, -50, -50, {0, 0}, false},
  };
  for (const Case& c : cases) {
    Popup p(c.monitors, c.popup_at, c.size);
    show_popup_at(p.app_, c.x, c.y);
    EXPECT_EQ(p.position(), c.expected) << c.what;
    EXPECT_TRUE(p.shell_.window("popup")->visible) << c.what;
    EXPECT_FALSE(p.shell_.window("popup")->focused) << c.what;
    // Showing reports the direction once, even when it is downward.
    EXPECT_EQ(p.upward_, std::vector<bool>{c.upward}) << c.what;
    // The anchor keeps the point as given, even where the popup had to be pushed back onto the
    // monitor: x = 1000 with a width of 1200 gives -200, placed at 0, yet the anchor stays 1000.
    EXPECT_EQ(p.anchor().x, c.x) << c.what;
    EXPECT_EQ(p.anchor().y, c.y) << c.what;
    EXPECT_EQ(p.anchor().bottom, c.upward) << c.what;
  }
}

// The anchor state exists but no window does: the calls must return quietly and leave the anchor
// at zero, so a later popup does not inherit a point from them.
TEST(PopupPlacement, WithoutAPopupNothingHappens) {
  TempDir dir;
  HeadlessShell shell(HeadlessOptions{dir.path()});
  App app(shell);
  app.manage<PopupAnchor>(kAnchorLock);
  show_popup_at(app, 1800, 12);
  toggle_popup_default(app);
  EXPECT_EQ(default_or_last_anchor(app), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(app.state<PopupAnchor>().with([](PopupAnchor& a) { return a.x; }), 0);
}

// The default point is 80 pixels in from the primary monitor's right edge and 12 down: 1920 + 1920
// - 80 = 3760. The popup starts at (0, 0) on the laptop, so this also shows that the primary is
// used, not the popup's own monitor.
TEST(PopupPlacement, HotkeyWithoutAnchorUsesThePointUnderTheTrayIcons) {
  Popup p({kRightOfLaptop, kLaptop});  // the primary is the right one
  toggle_popup_default(p.app_);
  p.shell_.run_pending();
  EXPECT_EQ(p.anchor().x, 3760);
  EXPECT_EQ(p.anchor().y, 12);
  EXPECT_EQ(p.position(), (PhysicalPoint{3560, 18}));
  toggle_popup_default(p.app_);
  EXPECT_FALSE(p.shell_.window("popup")->visible);
}

// The anchor is worked back from the dragged frame, the reverse of placing it. At (900, 900) it is
// the right edge, 900 + 200 = 1100, and 6 below the bottom, 900 + 34 + 6 = 940. At (100, 100) it
// is the left edge and 6 above the top, 94. If the two sums did not mirror each other, hiding and
// showing would shift the popup.
TEST(PopupPlacement, DraggingMovesTheAnchorAndShowingAgainHangsFromIt) {
  Popup p({kLaptop});
  show_popup_at(p.app_, 1800, 12);
  p.shell_.run_pending();  // the first move seen re-anchors to the same point
  EXPECT_EQ(p.anchor().x, 1800);
  EXPECT_EQ(p.anchor().y, 12);
  EXPECT_EQ(p.anchor().last_width, 200u);

  p.drag_to({900, 900});  // into the lower half: opens upward from below it
  EXPECT_EQ(p.upward_, (std::vector<bool>{false, true}));
  EXPECT_EQ(p.anchor().x, 1100);
  EXPECT_EQ(p.anchor().y, 940);
  EXPECT_TRUE(p.anchor().right);
  p.drag_to({880, 850});  // same half: nothing emitted
  EXPECT_EQ(p.upward_.size(), 2u);
  EXPECT_EQ(p.anchor().x, 1080);
  EXPECT_EQ(p.anchor().y, 890);

  toggle_popup_default(p.app_);  // hide
  toggle_popup_default(p.app_);  // show at the dragged anchor: the same place
  p.shell_.run_pending();
  EXPECT_EQ(p.position(), (PhysicalPoint{880, 850}));

  p.drag_to({100, 100});  // back to the top half
  // The third entry comes from showing the popup again, which reports the direction even when
  // unchanged; a drag reports it when the half changes.
  EXPECT_EQ(p.upward_, (std::vector<bool>{false, true, true, false}));
  EXPECT_FALSE(p.anchor().right);
  EXPECT_EQ(p.anchor().x, 100);
  EXPECT_EQ(p.anchor().y, 94);
}

// With the anchor at (1800, 1070), a 300 x 200 panel lands at 1800 - 300 = 1500 and 1070 - 6 - 200
// = 864. Both edges have to be recomputed from the anchor, since keeping the top left corner would
// push the popup over the tray.
TEST(PopupPlacement, ResizesKeepTheAnchorEdge) {
  Popup p({kLaptop});
  show_popup_at(p.app_, 1800, 1070);  // bottom-anchored, right edge at 1800
  p.shell_.run_pending();
  const PopupAnchor before = p.anchor();

  p.command("set_panel_size", {{"width", 300}, {"height", 200}});
  EXPECT_EQ(p.size(), (PhysicalSize{300, 200}));
  EXPECT_EQ(p.position(), (PhysicalPoint{1500, 864}));  // bottom edge 6 above the anchor
  p.command("resize_popup", {{"height", 100}});
  EXPECT_EQ(p.size(), (PhysicalSize{300, 100}));
  EXPECT_EQ(p.position(), (PhysicalPoint{1500, 964}));  // grows and shrinks upward
  const PopupAnchor after = p.anchor();
  EXPECT_EQ(after.x, before.x);  // a resize is not a drag
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(after.bottom, before.bottom);

  Popup top({kLaptop});
  show_popup_at(top.app_, 1800, 12);
  top.shell_.run_pending();
  top.command("resize_popup", {{"height", 400}});
  EXPECT_EQ(top.position(), (PhysicalPoint{1600, 18}));  // only the height changes
  EXPECT_EQ(top.size(), (PhysicalSize{200, 400}));
}

// Widths are held to 24 to 600 and heights to 24 to 900, then given in physical pixels: 100 x 50
// becomes 200 x 100 at scale 2. Fractions round to the nearest pixel, with 180.5 going up to 181.
TEST(PopupPlacement, PanelSizesAreClampedAndScaled) {
  struct Case {
    Monitor monitor;
    double width, height;
    PhysicalSize expected;
  } cases[] = {
      {kLaptop, 10, 2000, {24, 900}},
      {kLaptop, 700, 20, {600, 24}},
      {kLaptop, 320.4, 180.5, {320, 181}},
      {kRetina, 100, 50, {200, 100}},
  };
  for (const Case& c : cases) {
    Popup p({c.monitor});
    p.command("set_panel_size", {{"width", c.width}, {"height", c.height}});
    EXPECT_EQ(p.size(), c.expected) << c.width << " x " << c.height;
  }
}

// The gap is applied first, then the work area wins: 12 + 6 = 18 is moved down to 30, while 40 + 6
// = 46 is already clear. At the bottom, 1070 - 6 - 34 = 1030 is moved up to 1050 - 34 = 1016.
TEST(PopupPlacement, StaysInsideTheWorkAreaOffThePanel) {
  struct Case {
    const char* what;
    Monitor monitor;
    double x, y;
    PhysicalPoint expected;
  } cases[] = {
      {"click on a top panel", kTopPanel, 1800, 12, {1600, 30}},
      {"click just under a top panel", kTopPanel, 1800, 40, {1600, 46}},
      {"click on a bottom panel", kBottomPanel, 1800, 1070, {1600, 1016}},
      {"click on a bottom panel, taller than the gap", kBottomPanel, 1800, 1060, {1600, 1016}},
  };
  for (const Case& c : cases) {
    Popup p({c.monitor});
    show_popup_at(p.app_, c.x, c.y);
    EXPECT_EQ(p.position(), c.expected) << c.what;
  }
  // Grown by the page, the panel still keeps off the bottom panel.
  Popup p({kBottomPanel});
  // Unclamped, the top would be 1070 - 6 - 500 = 564 and the bottom would reach 1064; the work
  // area moves the top to 1050 - 500 = 550.
  show_popup_at(p.app_, 1800, 1070);
  p.command("set_panel_size", {{"width", 332}, {"height", 500}});
  EXPECT_EQ(p.position(), (PhysicalPoint{1468, 550}));
}

// The default point lies 12 pixels inside the edge that has the panel, so a bottom panel gives
// 1080 - 12 = 1068; with no panel the top is used.
TEST(PopupPlacement, WithoutAClickPointItOpensOnThePanelsSide) {
  for (const auto& [monitor, y] : {std::pair{kTopPanel, 12.0}, std::pair{kBottomPanel, 1068.0}, std::pair{kLaptop, 12.0}}) {
    Popup p({monitor});
    toggle_popup_default(p.app_);
    EXPECT_EQ(p.anchor().y, y) << monitor.name;
    const PhysicalPoint at = p.position();
    EXPECT_GE(at.y, monitor.work_position.y) << monitor.name;
    // 34 is the popup's height. A monitor with no work area height is measured against its full
    // 1080.
    EXPECT_LE(at.y + 34, int64_t{monitor.work_position.y} + (monitor.work_size.height ? monitor.work_size.height : 1080))
        << monitor.name;
  }
  // A host that cannot tell where it was clicked says (0, 0): the popup goes to the default place, not the corner.
  Popup p({kTopPanel});
  // The default x is 1920 - 80 = 1840, less the width of 200 gives 1640; the top is pushed from 18
  // to 30 by the panel.
  show_popup_at(p.app_, 0, 0);
  EXPECT_EQ(p.position(), (PhysicalPoint{1640, 30}));
  EXPECT_EQ(p.anchor().x, 1840);
}

TEST(PopupPlacement, SizedBeforeItWasEverShownItStaysUnderTheTrayIcons) {
  Popup p({kTopPanel});
  p.command("set_panel_size", {{"width", 160}, {"height", 28}});
  EXPECT_EQ(p.position(), (PhysicalPoint{1680, 30}));  // hanging from the default point, below the panel
  EXPECT_EQ(p.anchor().x, 1840);  // the move it made is not taken for a drag to the corner
  // This is 6 above the popup's actual top of 30, not the default 12, so it matches where the
  // popup really hangs.
  EXPECT_EQ(p.anchor().y, 24);
}

// Inside the icon, the exact click is replaced by the icon's right and bottom edges, so the popup
// opens in the same place wherever the icon was hit.
TEST(PopupPlacement, HangsFromTheTrayIconsRectangleWhereTheTrayGivesOne) {
  Popup p({kLaptop});
  TrayOptions tray;
  tray.id = "zuvra-tray";
  p.shell_.create_tray(tray);
  const TrayRect r = p.shell_.tray_rect("zuvra-tray").value();  // 22 x 24 at the top right
  show_popup_at(p.app_, r.x + 5, r.y + 7);  // a click inside the icon
  EXPECT_EQ(p.position(), (PhysicalPoint{static_cast<int32_t>(r.x + r.width) - 200, static_cast<int32_t>(r.y + r.height) + 6}));
  show_popup_at(p.app_, 1000, 400);  // elsewhere (a stored anchor): the point itself
  EXPECT_EQ(p.position(), (PhysicalPoint{800, 406}));
}

// One popup goes through all the steps, so the flag has to be cleared again on folding as well as
// set on unfolding.
TEST(PopupPlacement, OnlyTheUnfoldedPanelTakesTheFocus) {
  Popup p({kLaptop});
  struct Step {
    double width, height;
    bool focusable;
  } steps[] = {{332, 480, true}, {160, 28, false}, {360, 560, true}, {160, 32, false}};
  for (const Step& s : steps) {
    p.command("set_panel_size", {{"width", s.width}, {"height", s.height}});
    EXPECT_EQ(p.shell_.window("popup")->options.focusable, s.focusable) << s.width << " x " << s.height;
  }
}

// A missing height and a height that is not a number both come back as an answer with ok false,
// rather than as a resize with a made-up value.
TEST(PopupPlacement, CommandsCheckTheirArguments) {
  Popup p({kLaptop});
  Dispatcher d;
  register_popup_commands(d);
  EXPECT_FALSE(d.dispatch(p.app_, "set_panel_size", {{"width", 10}}).value().ok);
  EXPECT_FALSE(d.dispatch(p.app_, "resize_popup", {{"height", "tall"}}).value().ok);
}

}  // namespace
}  // namespace zuvra::testing
