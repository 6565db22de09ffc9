// The break overlays on the headless shell's virtual displays.
#include <gtest/gtest.h>

#include "detect/break_overlays.h"
#include "platform/headless_shell.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

WindowOptions popup() {
  WindowOptions w;
  w.label = "popup";
  return w;
}

// Monitor positions and sizes are in physical pixels and are divided by the scale: 2880 by 1800 at
// 2.0 becomes 1440 by 900, and the second display's x of 2880 becomes 1440.
TEST(BreakOverlays, OneWindowPerDisplayInLogicalPointsOnlyTheFirstFocused) {
  HeadlessShell shell({{}, {Monitor{"A", {0, 0}, {2880, 1800}, 2.0}, Monitor{"B", {2880, 0}, {2880, 1800}, 2.0}}});
  App app(shell);
  // The popup has to exist before the overlays open; without it there is a single full-screen
  // window however many displays there are.
  shell.create_window(popup());
  open_break_overlays(app);
  for (int i : {0, 1}) {
    const auto w = shell.window("break-overlay-" + std::to_string(i));
    ASSERT_TRUE(w) << i;
    EXPECT_EQ(w->options.page, "index.html?mode=break-overlay");
    EXPECT_EQ(w->options.x, i == 0 ? 0.0 : 1440.0);
    EXPECT_EQ(w->options.y, 0.0);
    EXPECT_EQ(w->options.width, 1440.0);
    EXPECT_EQ(w->options.height, 900.0);
    EXPECT_EQ(w->options.focused, i == 0);
    EXPECT_FALSE(w->options.decorations);
    EXPECT_FALSE(w->options.shadow);
    EXPECT_FALSE(w->options.resizable);
    EXPECT_TRUE(w->options.always_on_top);
  }
  EXPECT_FALSE(shell.window("break-overlay-2"));
}

// Each round takes away one condition: the first has a display but no popup, the second a popup
// but no display. Both must end in the same single overlay.
TEST(BreakOverlays, WithoutPopupOrDisplaysOneFullScreenWindow) {
  for (const bool with_popup : {false, true}) {
    HeadlessShell shell({{}, with_popup ? std::vector<Monitor>{} : std::vector<Monitor>{Monitor{}}});
    App app(shell);
    if (with_popup) shell.create_window(popup());
    open_break_overlays(app);
    std::vector<std::string> overlays;
    for (const auto& label : shell.window_labels()) {
      // In the second round the popup is in the list as well, so it is left out before comparing.
      if (label != "popup") overlays.push_back(label);
    }
    EXPECT_EQ(overlays, std::vector<std::string>{"break-overlay-0"}) << with_popup;
    const auto w = shell.window("break-overlay-0");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->options.fullscreen);
    EXPECT_TRUE(w->options.focused);
    EXPECT_TRUE(w->options.always_on_top);
    EXPECT_FALSE(w->options.decorations);
  }
}

TEST(BreakOverlays, CloseTakesEveryOverlayAndNothingElse) {
  HeadlessShell shell;
  App app(shell);
  // The overlays are made by hand and their numbers have a gap, so closing can neither depend on
  // an earlier open call nor stop at the first missing number.
  for (const char* label : {"popup", "toast", "break-overlay-0", "break-overlay-3"}) {
    WindowOptions w;
    w.label = label;
    shell.create_window(w);
  }
  close_break_overlays(app);
  EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"popup", "toast"}));
}

// Opening the overlays takes the always-on-top flag from the popup, which could otherwise cover
// the break, and closing gives it back. The second window never had the flag, so it shows that
// closing restores the earlier setting instead of raising every window.
TEST(BreakOverlays, NothingElseOfOursFloatsAboveTheOthersDuringTheBreak) {
  HeadlessShell shell;
  App app(shell);
  WindowOptions floating = popup();
  floating.always_on_top = true;
  shell.create_window(floating);
  WindowOptions plain;
  plain.label = "onboarding";
  shell.create_window(plain);
  open_break_overlays(app);
  EXPECT_FALSE(shell.window("popup")->options.always_on_top);
  EXPECT_FALSE(shell.window("onboarding")->options.always_on_top);
  EXPECT_TRUE(shell.window("break-overlay-0")->options.always_on_top);
  close_break_overlays(app);
  EXPECT_TRUE(shell.window("popup")->options.always_on_top);  // floats again
  EXPECT_FALSE(shell.window("onboarding")->options.always_on_top);  // never did
}

}  // namespace
}  // namespace zuvra::testing
