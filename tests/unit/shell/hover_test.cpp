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

using Clock = std::chrono::steady_clock;
using Events = std::vector<std::string>;

// A visible 400 x 200 popup at (1000, 100) on a monitor at scale 2, the pointer's crossings as the shell would report
// them, and a pointer the test places for the check before a leave counts.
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
  // A round `ms` after the start with the pointer in or out as last reported.
  std::optional<Clock::time_point> step(bool in, int ms) {
    return hover_step(app_, state_, in, &pointer_, start_ + std::chrono::milliseconds(ms));
  }

  TempDir dir_;
  HeadlessShell shell_{HeadlessOptions{dir_.path(), {Monitor{"M", {0, 0}, {2880, 1800}, 2.0}}}};
  App app_{shell_};
  ScriptedPointer pointer_;
  HoverState state_;
  Events events_;
  const Clock::time_point start_ = Clock::now();
};

TEST_F(Hover, OneCursorInWhileInsideAndOneCursorOutOnceOutsideForTheDelay) {
  EXPECT_EQ(step(true, 0), std::nullopt);
  step(true, 10);
  EXPECT_EQ(events_, Events{"cursor-in"});
  pointer_.at = PointerPosition{900, 150};
  EXPECT_EQ(step(false, 20), start_ + std::chrono::milliseconds(20) + kHoverLeaveDelay);
  EXPECT_EQ(step(false, 100), start_ + std::chrono::milliseconds(120));
  EXPECT_EQ(events_, Events{"cursor-in"});
  EXPECT_EQ(step(false, 120), std::nullopt);
  EXPECT_EQ(events_, (Events{"cursor-in", "cursor-out"}));
  EXPECT_EQ(step(false, 500), std::nullopt);  // away: nothing more is due
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(Hover, ComingBackBeforeTheDelayIsNoLeave) {
  step(true, 0);
  pointer_.at = PointerPosition{900, 150};
  step(false, 10);
  step(true, 60);
  EXPECT_EQ(step(true, 200), std::nullopt);
  EXPECT_EQ(events_, Events{"cursor-in"});
}

TEST_F(Hover, APopupMovingOrGrowingAwayFromAStillPointerStartsTheWaitAgain) {
  pointer_.at = PointerPosition{1100, 150};
  step(true, 0);
  step(false, 10);  // the popup grew upward away from the pointer
  shell_.set_window_frame("popup", {1000, 0}, {400, 120});
  EXPECT_EQ(step(false, 110), start_ + std::chrono::milliseconds(210));
  EXPECT_EQ(events_, Events{"cursor-in"});
  shell_.set_window_frame("popup", {1000, 0}, {400, 130});
  EXPECT_EQ(step(false, 210), start_ + std::chrono::milliseconds(310));
  EXPECT_EQ(step(false, 310), std::nullopt);
  EXPECT_EQ(events_, (Events{"cursor-in", "cursor-out"}));
}

// A leave reported while the pointer is still over the popup (the window manager grabbed it to drag the popup) is
// no leave; the right and bottom edges are outside.
TEST_F(Hover, ALeaveCountsOnlyWithThePointerOffThePopup) {
  struct Case {
    std::optional<PointerPosition> at;
    bool out;
  };
  for (const Case& c : {Case{PointerPosition{1399, 299}, false}, Case{PointerPosition{1000, 100}, false},
                        Case{PointerPosition{1400, 150}, true}, Case{PointerPosition{1100, 300}, true},
                        Case{std::nullopt, true}}) {
    state_ = HoverState{};
    events_.clear();
    pointer_.at = c.at;
    step(true, 0);
    step(false, 0);
    step(false, 100);
    EXPECT_EQ(events_, (c.out ? Events{"cursor-in", "cursor-out"} : Events{"cursor-in"}))
        << (c.at ? std::to_string(c.at->x) + "," + std::to_string(c.at->y) : "unreadable");
  }
}

// The monitor's own thread: asleep until the popup is shown with its page listening, then woken only by the
// pointer's crossings, the show and hide, and a leave falling due.
class HoverMonitor : public ::testing::Test {
 protected:
  class SharedPointer : public PointerSource {
   public:
    std::optional<PointerPosition> position() override {
      std::lock_guard<std::mutex> l(mutex);
      ++reads;
      return at;
    }
    bool on_crossing(std::string_view label, std::function<void(bool)> listener) override {
      std::lock_guard<std::mutex> l(mutex);
      if (label == "popup") crossed = std::move(listener);
      return true;
    }
    // The pointer enters or leaves the popup, as the desktop reports it.
    void cross(bool in) {
      std::function<void(bool)> f;
      {
        std::lock_guard<std::mutex> l(mutex);
        f = crossed;
      }
      if (f) f(in);
    }
    std::mutex mutex;
    std::optional<PointerPosition> at;
    int reads = 0;
    std::function<void(bool)> crossed;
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
    pointer_.on_crossing("popup", [this](bool in) { watch_.pointer_crossed(in); });
    monitor_ = std::thread([this] { hover_monitor_loop(app_, &pointer_, watch_); });
  }
  void TearDown() override {
    watch_.wakeup.stop();
    monitor_.join();
  }
  bool events_become(const Events& expected) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, std::chrono::seconds(20), [&] { return events_ == expected; });
  }
  size_t event_count() {
    std::lock_guard<std::mutex> l(mutex_);
    return events_.size();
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

TEST_F(HoverMonitor, EnteringAndLeavingTheShownPopupWithItsPageListening) {
  watch_.set_page_listening(true);  // the page connects while the popup is still hidden
  show_popup_at(app_, 1800, 0);
  pointer_.cross(true);
  EXPECT_TRUE(events_become({"cursor-in"}));
  pointer_.cross(false);  // the pointer is away (it reads as nowhere): the leave counts once its time has passed
  EXPECT_TRUE(events_become({"cursor-in", "cursor-out"}));
  EXPECT_EQ(pointer_reads(), 1) << "one look at the pointer for one leave";

  pointer_.cross(true);
  EXPECT_TRUE(events_become({"cursor-in", "cursor-out", "cursor-in"}));
  const uint64_t naps = watch_.naps();
  toggle_popup_default(app_);  // hidden with the pointer inside: no cursor-out, the state starts over
  pointer_.cross(false);       // (a hidden window counts as left)
  while (watch_.naps() == naps) std::this_thread::yield();  // the monitor saw it hidden and went to sleep
  toggle_popup_default(app_);  // shown again under the pointer
  pointer_.cross(true);
  EXPECT_TRUE(events_become({"cursor-in", "cursor-out", "cursor-in", "cursor-in"}));
}

TEST_F(HoverMonitor, AShownPopupWhosePageIsNotListeningIsNotWatched) {
  show_popup_at(app_, 1800, 0);
  pointer_.cross(true);
  EXPECT_EQ(event_count(), 0u);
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
