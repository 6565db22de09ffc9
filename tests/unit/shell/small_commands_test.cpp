/*
 * Sends the small shell commands by name through a Dispatcher, with JSON arguments, and checks
 * both their answers and what they did. Windows, opener and autostart are objects that record or
 * imitate the effect, while settings go to a real database in a temporary folder. call()
 * dispatches one command, compares its success with what the test expects and hands back the value
 * or the error text. The last test checks js_log_line alone, without the fixture.
 */
#include "shell/small_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "base/files.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "session/shared_states.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

// A shell with windows: it records what was asked of them.
class WindowShell : public RecordingShell {
 public:
  // Adds the label to open, from which has_window and close_window answer, so a window counts as
  // open from here until its first close.
  bool create_window(const WindowOptions& o) override {
    created.push_back(o);
    open.insert(o.label);
    return true;
  }
  bool has_window(std::string_view label) const override { return open.count(std::string(label)) > 0; }
  // erase gives the number of labels removed, so closing a window that is not open answers false.
  bool close_window(std::string_view label) override { return open.erase(std::string(label)) > 0; }
  bool focus_window(std::string_view label) override {
    calls.push_back("focus " + std::string(label));
    return true;
  }
  bool center_window(std::string_view label) override {
    calls.push_back("center " + std::string(label));
    return true;
  }
  bool resize_window(std::string_view label, PhysicalSize s) override {
    calls.push_back(fmt::format("resize {} {}x{}", label, s.width, s.height));
    return true;
  }
  // With a scale of 2 the recorded pixel sizes are twice the logical ones: the tour's width of 400
  // shows up as 800.
  std::optional<double> window_scale(std::string_view) const override { return 2.0; }

  std::vector<WindowOptions> created;
  std::set<std::string> open;
  std::vector<std::string> calls;
};

class RecordingOpener : public Opener {
 public:
  void open_external(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

// An empty optional means two things here: from enabled() that the state is unknown, from
// set_enabled() that the change worked. A refused change leaves on as it was.
class FakeAutostart : public Autostart {
 public:
  std::optional<bool> enabled() override { return readable ? std::optional<bool>(on) : std::nullopt; }
  std::optional<std::string> set_enabled(bool value) override {
    if (!writable) return std::string("read-only");
    on = value;
    return std::nullopt;
  }
  bool on = false, readable = true, writable = true;
};

class SmallCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto storage = Storage::open(dir_ / "zuvra.db");
    ASSERT_TRUE(storage);
    register_session_states(app_, std::move(storage.value()), AppSettings{});
    // The fixture keeps its own shared pointers to the opener and the autostart object, so it sees
    // and steers the very objects the commands use.
    app_.provide<Opener>(opener_);
    app_.provide<Autostart>(autostart_);
    register_shell_commands(commands_);
  }
  // Tells two failures apart: no answer at all means that the dispatcher has no such command,
  // while ok in the answer says how the command itself ended. A GoogleTest ASSERT cannot be used
  // in a function that returns a value, hence the EXPECT followed by a return.
  ordered_json call(const std::string& cmd, const json& args = json::object(), bool ok = true) {
    auto answer = commands_.dispatch(app_, cmd, args);
    EXPECT_TRUE(answer) << cmd;
    if (!answer) return nullptr;
    EXPECT_EQ(answer->ok, ok) << cmd << " " << answer->value.dump();
    return answer->value;
  }
  TempDir dir_;
  WindowShell shell_;
  App app_{shell_};
  Dispatcher commands_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<FakeAutostart> autostart_ = std::make_shared<FakeAutostart>();
};

TEST_F(SmallCommands, TourWindowOpensOnceResizesWithinBoundsAndCloses) {
  call("resize_tour", {{"height", 300}});  // no window: nothing
  EXPECT_TRUE(shell_.calls.empty());
  call("open_tour");
  call("open_tour");
  ASSERT_EQ(shell_.created.size(), 1u);
  const WindowOptions& o = shell_.created[0];
  EXPECT_EQ(o.label, "tour");
  EXPECT_EQ(o.page, "index.html?mode=tour");
  EXPECT_EQ(std::tie(o.width, o.height, o.decorations, o.resizable, o.always_on_top, o.focused),
            std::make_tuple(400.0, 300.0, false, false, true, true));
  // The second open_tour found the window open and brought it to the front instead of creating
  // another.
  EXPECT_EQ(shell_.calls, std::vector<std::string>{"focus tour"});
  shell_.calls.clear();
  // The logical height is held between 120 and 600, then doubled: 50 gives 120 and so 240 pixels,
  // 1000 gives 600 and so 1200, and 250.5 lies within and gives 501. NaN ends at the lower bound.
  // The window is centred again after each change of size.
  for (double h : {50.0, 1000.0, 250.5, std::nan("")}) call("resize_tour", {{"height", h}});
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"resize tour 800x240", "center tour", "resize tour 800x1200",
                                                    "center tour", "resize tour 800x501", "center tour",
                                                    "resize tour 800x240", "center tour"}));
  call("close_tour");
  EXPECT_FALSE(shell_.has_window("tour"));
  // Closing a tour that is already closed still counts as success, since call() expects ok.
  call("close_tour");
}

TEST_F(SmallCommands, TourSeenOnlyForExactlyOneAndRestartsTheArmingWindow) {
  EXPECT_EQ(call("get_tour_seen"), false);
  for (const auto& [value, seen] : std::vector<std::pair<std::string, bool>>{
           {"true", false}, {"01", false}, {"1 ", false}, {"1", true}}) {
    app_.state<Storage>().with([&](Storage& s) { s.set_setting("tour_seen", value); });
    EXPECT_EQ(call("get_tour_seen"), seen) << value;
  }
  // Puts the tracker half way through arming, with values that differ from the cleared state, so
  // that a reset can be seen.
  auto arm = [this](TrackerPhase phase) {
    app_.state<Tracker>().with([&](Tracker& t) {
      t.phase = phase;
      t.arming_secs = 120;
      t.trigger_app = "Editor";
      t.arming_started = LocalTime{1};
    });
  };
  arm(TrackerPhase::Active);  // during a session the tracker is left alone
  call("set_tour_seen");
  EXPECT_EQ(app_.state<Tracker>().with([](Tracker& t) { return t.arming_secs; }), 120);
  arm(TrackerPhase::Idle);
  // Overwrites what the first set_tour_seen stored, so that the answer below must come from the
  // second call.
  app_.state<Storage>().with([](Storage& s) { s.set_setting("tour_seen", "no"); });
  call("set_tour_seen");
  EXPECT_EQ(call("get_tour_seen"), true);
  // While idle, the command drops the collected seconds, the app and both start times, so arming
  // begins again from nothing.
  app_.state<Tracker>().with([](Tracker& t) {
    EXPECT_EQ(t.arming_secs, 0);
    EXPECT_EQ(t.trigger_app, "");
    EXPECT_FALSE(t.arming_started);
    EXPECT_FALSE(t.arming_since);
  });
}

TEST_F(SmallCommands, OpensOnlyWebAndMailAddresses) {
  for (const std::string url : {"https://zuvra.app/help", "http://", "mailto:help@zuvra.app"}) {
    EXPECT_EQ(call("open_url", {{"url", url}}), nullptr) << url;
  }
  EXPECT_EQ(opener_->opened, (std::vector<std::string>{"https://zuvra.app/help", "http://", "mailto:help@zuvra.app"}));
  for (const std::string url : {"HTTPS://zuvra.app", "file:///etc/passwd", "javascript:alert(1)", "-e", "",
                                "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}) {
    const ordered_json error = call("open_url", {{"url", url}}, false);
    EXPECT_EQ(error, "Only web (http, https) and mail (mailto) addresses can be opened.") << url;
  }
  // This link is recognised and gets a message of its own, but here it still ends as an error and
  // nothing is opened.
  const ordered_json pane = call("open_url", {{"url", std::string(kAutomationPaneLink)}}, false);
  EXPECT_NE(pane.get<std::string>().find("no Automation settings"), std::string::npos) << pane;
  // Still the three from the first loop, so no refused address reached the opener.
  EXPECT_EQ(opener_->opened.size(), 3u);
}

TEST_F(SmallCommands, AutostartAnswersTheStateReadBack) {
  EXPECT_EQ(call("get_autostart"), false);
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), true);
  EXPECT_EQ(call("get_autostart"), true);
  autostart_->writable = false;
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}), true);  // the change failed: still on
  autostart_->readable = false;
  // A state that cannot be read is answered as false, even though on is still true inside the
  // fake.
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), false);
  EXPECT_EQ(call("get_autostart"), false);
}

TEST(JsLogLine, OneEscapedLineOfBoundedLength) {
  EXPECT_EQ(js_log_line("loaded"), "[js] loaded");
  // Control characters and the backslash become visible escapes, so one message cannot spread over
  // several log lines. The byte 0xff is not valid UTF-8 and is replaced by U+FFFD, which is ef bf
  // bd in bytes.
  EXPECT_EQ(js_log_line("a\nb\r\tc\\d\x01 \xff"), "[js] a\\nb\\r\\tc\\\\d\\x01 \xef\xbf\xbd");
  const std::string long_text(10000, 'x');
  // The accented letter takes two bytes in UTF-8, so the text has 2 + 10000 = 10002 bytes. The
  // ending names this full length, while the line itself stays below 4100.
  const std::string line = js_log_line("\xc3\xa9" + long_text);
  EXPECT_LT(line.size(), 4100u);
  EXPECT_TRUE(line.ends_with("xxx... (10002 bytes)")) << line.substr(line.size() - 30);
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace zuvra::testing
