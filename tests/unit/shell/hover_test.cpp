#include "shell/hover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/headless_shell.h"
#include "session/shared_states.h"
#include "shell/popup_anchor.h"
#include "shell/popup_place.h"
#include "shell/tray_icon.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

class ScriptedPointer : public PointerSource {
 public:
  std::optional<PointerPosition> position() override { return at; }
  std::optional<PointerPosition> at;
};

// A visible 400 x 200 popup at (1000, 100) on a monitor at scale 2, and a pointer the test moves.
class Hover : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowOptions w;
    w.label = "popup";
    shell_.create_window(w);
    shell_.set_window_frame("popup", {1000, 100}, {400, 200});
    shell_.set_page_sink([this](std::string_view event, const ordered_json&) {
      if (event == "cursor-in" || event == "cursor-out") events_.emplace_back(event);
    });
  }
  // Polls with the pointer at (x, y), physical pixels.
  void poll_at(double x, double y, int times = 1) {
    pointer_.at = PointerPosition{x, y};
    for (int i = 0; i < times; ++i) hover_poll(app_, state_, pointer_);
  }

  TempDir dir_;
  HeadlessShell shell_{HeadlessOptions{dir_.path(), {Monitor{"M", {0, 0}, {2880, 1800}, 2.0}}}};
  App app_{shell_};
  ScriptedPointer pointer_;
  HoverState state_;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

TEST_F(Hover, RestingInsideGivesOneCursorInAndLeavingOneCursorOutOnTheSecondPoll) {
  poll_at(1100, 150, 5);
  EXPECT_EQ(events_, Events{"cursor-in"});
  poll_at(900, 150);
  EXPECT_EQ(events_, Events{"cursor-in"});
  poll_at(900, 150);
  EXPECT_EQ(events_, (Events{"cursor-in", "cursor-out"}));
  poll_at(900, 150, 5);
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(Hover, TheRightAndBottomEdgesAreOutside) {
  poll_at(1399, 299);
  EXPECT_EQ(events_, Events{"cursor-in"});
  poll_at(1400, 150, 2);
  poll_at(1100, 300, 2);
  EXPECT_EQ(events_, (Events{"cursor-in", "cursor-out"}));
  poll_at(1000, 100);  // the top-left corner is inside
  EXPECT_EQ(events_, (Events{"cursor-in", "cursor-out", "cursor-in"}));
}

TEST_F(Hover, APopupMovingAwayFromAStillPointerIsNotLeaving) {
  poll_at(1100, 150);
  shell_.set_window_frame("popup", {1000, 0}, {400, 120});  // grew upward away from the pointer
  poll_at(1100, 150);
  EXPECT_EQ(events_, Events{"cursor-in"});
  poll_at(1100, 150);  // first still poll outside
  EXPECT_EQ(events_, Events{"cursor-in"});
  poll_at(1100, 150);
  EXPECT_EQ(events_, (Events{"cursor-in", "cursor-out"}));
}

TEST_F(Hover, HidingResetsAndShowingAgainGivesANewCursorIn) {
  poll_at(1100, 150);
  shell_.hide_window("popup");
  poll_at(1100, 150, 3);
  EXPECT_EQ(events_, Events{"cursor-in"});
  shell_.show_window("popup");
  poll_at(1100, 150);
  EXPECT_EQ(events_, (Events{"cursor-in", "cursor-in"}));
}

TEST_F(Hover, AnUnreadablePointerOrMissingPopupSkipsTheRound) {
  poll_at(1100, 150);
  pointer_.at.reset();
  hover_poll(app_, state_, pointer_);
  hover_poll(app_, state_, pointer_);
  EXPECT_TRUE(state_.inside);
  shell_.close_window("popup");
  poll_at(0, 0, 3);
  EXPECT_TRUE(state_.inside);
  EXPECT_EQ(events_, Events{"cursor-in"});
}

// The monitor's own thread: asleep until the popup is shown with its page listening, woken by the show and hide.
class HoverMonitor : public ::testing::Test {
 protected:
  class SharedPointer : public PointerSource {
   public:
    std::optional<PointerPosition> position() override {
      std::lock_guard<std::mutex> l(mutex);
      ++reads;
      return at;
    }
    std::mutex mutex;
    std::optional<PointerPosition> at;
    int reads = 0;
  };

  void SetUp() override {
    WindowOptions w;
    w.label = "popup";
    w.width = 200;
    w.height = 100;
    w.visible = false;
    shell_.create_window(w);
    shell_.set_page_sink([this](std::string_view event, const ordered_json&) {
      if (event != "cursor-in" && event != "cursor-out") return;
      std::lock_guard<std::mutex> l(mutex_);
      events_.emplace_back(event);
      changed_.notify_all();
    });
    app_.provide(watch_);  // as the program's: the popup's show and hide wake it
    monitor_ = std::thread([this] { hover_monitor_loop(app_, pointer_, watch_); });
  }
  void TearDown() override {
    watch_.wakeup.stop();
    monitor_.join();
  }
  // Puts the pointer in the middle of the popup where it stands now.
  void point_into_popup() {
    const auto w = shell_.window("popup").value();
    std::lock_guard<std::mutex> l(pointer_.mutex);
    pointer_.at = PointerPosition{w.position.x + 100.0, w.position.y + 50.0};
  }
  bool events_become(const Events& expected) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, std::chrono::seconds(20), [&] { return events_ == expected; });
  }
  int pointer_reads() {
    std::lock_guard<std::mutex> l(pointer_.mutex);
    return pointer_.reads;
  }

  TempDir dir_;
  HeadlessShell shell_{HeadlessOptions{dir_.path()}};
  App app_{shell_};
  SharedPointer pointer_;
  HoverWatch watch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Events events_;
  std::thread monitor_;
};

TEST_F(HoverMonitor, WakesWhenThePopupIsShownWithItsPageListening) {
  watch_.set_page_listening(true);  // the page connects while the popup is still hidden
  show_popup_at(app_, 1800, 0);
  point_into_popup();
  EXPECT_TRUE(events_become({"cursor-in"}));

  const uint64_t naps = watch_.naps();
  toggle_popup_default(app_);  // hidden with the pointer inside: no cursor-out, the state starts over
  while (watch_.naps() == naps) std::this_thread::yield();  // the monitor saw it hidden and went to sleep
  EXPECT_EQ(events_.size(), 1u);
  toggle_popup_default(app_);  // shown again, at the default anchor
  point_into_popup();
  EXPECT_TRUE(events_become({"cursor-in", "cursor-in"}));
}

TEST_F(HoverMonitor, AShownPopupWhosePageIsNotListeningIsNotWatched) {
  show_popup_at(app_, 1800, 0);
  point_into_popup();
  const int before = pointer_reads();
  EXPECT_EQ(before, 0);  // no page: the monitor never asked where the pointer is
  watch_.set_page_listening(true);
  EXPECT_TRUE(events_become({"cursor-in"}));
}

class Highlight : public ::testing::Test {
 protected:
  TempDir dir_;
  HeadlessShell shell_{HeadlessOptions{dir_.path(), {Monitor{"M", {0, 0}, {2880, 1800}, 2.0}}}};
  App app_{shell_};
};

TEST_F(Highlight, NeedsThePopupAndOpensOnceAroundTheTrayIcon) {
  highlight_menubar_icon(app_);
  EXPECT_FALSE(shell_.has_window(kHighlightLabel));  // no popup
  WindowOptions popup;
  popup.label = "popup";
  shell_.create_window(popup);

  highlight_menubar_icon(app_);  // no tray icon: the point under the tray icons, (2880 - 80) / 2, 0 / 2 + 12
  auto w = shell_.window(kHighlightLabel).value();
  EXPECT_EQ(w.options.page, "index.html?mode=menubar-highlight");
  EXPECT_EQ(w.options.x, 1400 - 27);
  EXPECT_EQ(w.options.y, 12 - 27);
  EXPECT_EQ(w.options.width, 54);
  EXPECT_TRUE(w.ignore_cursor_events);
  EXPECT_TRUE(w.options.always_on_top);
  EXPECT_FALSE(w.options.focused);

  ASSERT_EQ(build_tray(app_), std::nullopt);
  highlight_menubar_icon(app_);  // already there: unchanged
  EXPECT_EQ(shell_.window(kHighlightLabel)->options.x, 1400 - 27);
  clear_menubar_highlight(app_);
  clear_menubar_highlight(app_);
  EXPECT_FALSE(shell_.has_window(kHighlightLabel));

  highlight_menubar_icon(app_);  // centred on the tray icon's rectangle
  const TrayRect r = shell_.tray_rect(kTrayId).value();
  EXPECT_EQ(shell_.window(kHighlightLabel)->options.x, (r.x + r.width / 2) / 2 - 27);
  EXPECT_EQ(shell_.window(kHighlightLabel)->options.y, (r.y + r.height / 2) / 2 - 27);
}

TEST_F(Highlight, WithoutTheIconsRectangleItCirclesThePopupsAnchor) {
  WindowOptions popup;
  popup.label = "popup";
  shell_.create_window(popup);
  app_.manage<PopupAnchor>(kAnchorLock);
  app_.state<PopupAnchor>().with([](PopupAnchor& a) {
    a.x = 2000;  // the last click on the icon, physical pixels at scale 2
    a.y = 20;
  });
  highlight_menubar_icon(app_);
  const auto w = shell_.window(kHighlightLabel).value();
  EXPECT_EQ(w.options.x, 1000 - 27);
  EXPECT_EQ(w.options.y, 10 - 27);
}

TEST_F(Highlight, WithoutTheIconsRectangleItCirclesTheLastClickOnTheIcon) {
  WindowOptions popup;
  popup.label = "popup";
  shell_.create_window(popup);
  app_.manage<PopupAnchor>(kAnchorLock);
  // A click at (2000, 20); the popup, kept below a panel, hangs lower and is anchored there.
  on_tray_click(app_, TrayClick{2000, 20, MouseButton::Left, true, {}});
  app_.state<PopupAnchor>().with([](PopupAnchor& a) {
    a.x = 2000;
    a.y = 60;
  });
  highlight_menubar_icon(app_);
  const auto w = shell_.window(kHighlightLabel).value();
  EXPECT_EQ(w.options.x, 1000 - 27);
  EXPECT_EQ(w.options.y, 10 - 27);
}

}  // namespace
}  // namespace zuvra::testing
