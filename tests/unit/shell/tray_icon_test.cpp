/*
 * Checks the tray icon from its pixels up to its behaviour on a headless shell. The drawing tests
 * read single RGBA values at telling places of the 32 x 32 image, so a failure names the part of
 * the shape that is wrong. The TrayOnShell tests build the icon with build_tray, change it through
 * set_tray_visual and set_tray_pulse, and click it. The last one runs the real pulse loop on a
 * thread of its own; that thread posts its drawing, so the test has to keep calling run_pending to
 * see it.
 */
#include "shell/tray_icon.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <thread>

#include "app/process_values.h"
#include "base/clock.h"
#include "platform/headless_shell.h"
#include "session/shared_states.h"
#include "storage/storage.h"
#include "shell/popup_place.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

struct Pixel {
  uint8_t r, g, b, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};
// Rows follow one another with four bytes per pixel: column 16, row 5 of a 32 wide image begins at
// byte (5 * 32 + 16) * 4 = 704. Column and row must lie inside the image.
Pixel at(const TrayImage& image, uint32_t column, uint32_t row) {
  const uint8_t* p = &image.rgba[(row * image.width + column) * 4];
  return {p[0], p[1], p[2], p[3]};
}
// Used by GoogleTest when a comparison fails. The int conversions matter, since a stream would
// print uint8_t values as characters.
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "(" << int{p.r} << "," << int{p.g} << "," << int{p.b} << "," << int{p.a} << ")";
}

// A pixel outside the shape has no colour either. That differs from orange(0), where the colour is
// kept and just the alpha is 0.
constexpr Pixel kClear{0, 0, 0, 0};
// The colours take nothing but an alpha, because a soft edge keeps the full colour and lowers the
// alpha alone: green(122) is 50, 215, 75, 122.
Pixel white(uint8_t a) { return {255, 255, 255, a}; }
Pixel green(uint8_t a) { return {50, 215, 75, a}; }
Pixel orange(uint8_t a) { return {255, 159, 10, a}; }
Pixel red(uint8_t a) { return {255, 59, 48, a}; }

// value is the filled share of the arming arc, from 0 to 1; the probes of other kinds leave it at
// 0.
struct Probe {
  const char* what;
  TrayVisual::Kind kind;
  float value;
  uint32_t column, row;
  Pixel expected;
};

TEST(TrayIcon, EachKindHasItsPixelsAtKnownPlaces) {
  // Probes in column 16 go straight up from the middle, so their row tells the distance from the
  // centre. The pixels of columns 12 and 19 have their centres at 12.5 and 19.5, equally far from
  // the middle at 16, which checks that the pause bars are symmetrical. The arc runs clockwise
  // from twelve o'clock: at 0.5 it covers three o'clock with alpha 255, and at nine o'clock the
  // track shows with alpha 40. Shares below 0.005 draw no arc, and shares above 1 draw a full one.
  const Probe probes[] = {
      {"idle: ring band", TrayVisual::Idle, 0, 16, 5, white(255)},
      {"idle: outer soft edge", TrayVisual::Idle, 0, 16, 3, white(124)},
      {"idle: inner soft edge", TrayVisual::Idle, 0, 16, 6, white(133)},
      {"idle: hollow centre", TrayVisual::Idle, 0, 16, 16, kClear},
      {"idle: corner", TrayVisual::Idle, 0, 0, 0, kClear},
      {"active: centre", TrayVisual::Active, 0, 16, 16, green(255)},
      {"active: soft edge", TrayVisual::Active, 0, 16, 6, green(122)},
      {"active: outside the disc", TrayVisual::Active, 0, 16, 5, kClear},
      {"focus: white ring over the disc", TrayVisual::ActiveFocus, 0, 16, 11, white(235)},
      {"focus: ring edge", TrayVisual::ActiveFocus, 0, 16, 12, white(95)},
      {"focus: disc inside the ring", TrayVisual::ActiveFocus, 0, 16, 16, green(255)},
      {"focus: disc outside the ring", TrayVisual::ActiveFocus, 0, 16, 8, green(255)},
      {"break due: centre", TrayVisual::BreakDue, 0, 16, 16, orange(255)},
      {"paused: left bar", TrayVisual::Paused, 0, 12, 16, white(255)},
      {"paused: right bar", TrayVisual::Paused, 0, 19, 16, white(255)},
      {"paused: gap between the bars", TrayVisual::Paused, 0, 16, 16, kClear},
      {"paused: bar top row", TrayVisual::Paused, 0, 12, 9, white(255)},
      {"paused: above the bars", TrayVisual::Paused, 0, 12, 8, kClear},
      {"paused: below the bars", TrayVisual::Paused, 0, 12, 23, kClear},
      {"off duty: dim ring", TrayVisual::OffDuty, 0, 16, 4, white(70)},
      {"off duty: centre", TrayVisual::OffDuty, 0, 16, 16, kClear},
      {"arming: centre dot", TrayVisual::Arming, 0.5f, 16, 16, white(150)},
      {"arming: arc at three o'clock", TrayVisual::Arming, 0.5f, 27, 16, white(255)},
      {"arming: track at nine o'clock", TrayVisual::Arming, 0.5f, 4, 16, white(40)},
      {"arming: no arc at 0", TrayVisual::Arming, 0.0f, 27, 16, white(40)},
      {"arming: no arc below 0.005", TrayVisual::Arming, 0.004f, 27, 16, white(40)},
      {"arming: full arc at twelve", TrayVisual::Arming, 1.0f, 16, 4, white(255)},
      {"arming: beyond the target the arc is full", TrayVisual::Arming, 3.0f, 4, 16, white(255)},
  };
  for (const Probe& p : probes) {
    const TrayImage image = make_icon(p.kind, p.value);
    ASSERT_EQ(image.width, 32u);
    ASSERT_EQ(image.height, 32u);
    // 32 * 32 pixels of 4 bytes make 4096. The ASSERT comes first because at() would otherwise
    // read past a shorter buffer.
    ASSERT_EQ(image.rgba.size(), 4096u);
    EXPECT_EQ(at(image, p.column, p.row), p.expected) << p.what;
  }
}

TEST(TrayIcon, TheArcFadesOverItsLastRadians) {
  // Half way: the pixel at six o'clock lies 0.04 rad before the arc's end.
  const Pixel half = at(make_icon(TrayVisual::Arming, 0.5f), 16, 27);
  // 40 is the alpha of the bare track and 255 that of the full arc, so a value strictly between
  // them shows that the pixel is part of the fade.
  EXPECT_GT(half.a, 40);
  EXPECT_LT(half.a, 255);
  // Full: the last pixel before twelve o'clock fades too, the first after it does not.
  const TrayImage full = make_icon(TrayVisual::Arming, 1.0f);
  // Column 15 lies just left of twelve o'clock, where the clockwise arc ends. Its neighbour in
  // column 16, where the arc begins, has 255 in the table above.
  EXPECT_LT(at(full, 15, 4).a, 255);
  EXPECT_GT(at(full, 15, 4).a, 40);
}

TEST(TrayIcon, PulseIsADiscOfTheLevelInItsColour) {
  // The level becomes the alpha of the disc, and the flag chooses red over orange.
  EXPECT_EQ(at(pulse_icon(200, false), 16, 16), orange(200));
  EXPECT_EQ(at(pulse_icon(60, true), 16, 16), red(60));
  // At full level the edge has the same alpha, 122, as the disc of the active icon, and the row
  // above it is empty there too.
  EXPECT_EQ(at(pulse_icon(255, true), 16, 6), red(122));
  EXPECT_EQ(at(pulse_icon(255, true), 16, 5), kClear);
  // A level of 0 still draws the disc's colour where it covers, with no alpha.
  EXPECT_EQ(at(pulse_icon(0, false), 16, 16), orange(0));
}

TEST(TrayIcon, TooltipsAndTemplateFlags) {
  const float half = 0.5f;
  // The second field of TrayVisual is an integer that holds minutes for Paused but the bits of a
  // float for Arming, hence bit_cast: a conversion would lose the fraction. Arming has its minutes
  // in the third field. The template flag is true just for the kinds drawn in white alone, because
  // macOS uses the alpha of a template image and puts its own colour in, which would wipe out
  // green or orange.
  struct Case {
    TrayVisual visual;
    std::optional<std::string> tooltip;
    bool template_image;
  } cases[] = {
      {{TrayVisual::Idle}, std::nullopt, true},
      {{TrayVisual::Active}, std::nullopt, false},
      {{TrayVisual::ActiveFocus}, std::nullopt, false},
      {{TrayVisual::BreakDue}, std::nullopt, false},
      {{TrayVisual::Paused, 12}, "Zuvra paused, back in 12 min", true},
      {{TrayVisual::Paused, 0}, "Zuvra paused", true},
      {{TrayVisual::OffDuty}, "Zuvra off duty (quiet hours)", true},
      {{TrayVisual::Arming, std::bit_cast<uint32_t>(half), 0}, "0 min focused so far", true},
      {{TrayVisual::Arming, std::bit_cast<uint32_t>(half), 1}, "1 min focused so far", true},
      {{TrayVisual::Arming, std::bit_cast<uint32_t>(1.0f), 25}, "25 min focused so far", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_tooltip(c.visual), c.tooltip) << c.visual.kind;
    EXPECT_EQ(is_template_kind(c.visual.kind), c.template_image) << c.visual.kind;
  }
}

class TrayOnShell : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowOptions popup;
    popup.label = "popup";
    popup.width = 200;
    popup.height = 34;
    // Hidden at the start, so that the first toggling click shows it.
    popup.visible = false;
    shell_.create_window(popup);
    shell_.set_page_sink([this](std::string_view event, const ordered_json& payload) {
      events_.push_back(std::string(event) + " " + payload.dump());
    });
  }
  // value() throws while there is no icon, so this may be used only after build_tray has
  // succeeded.
  TrayState tray() const { return shell_.tray(kTrayId).value(); }

  TempDir dir_;
  HeadlessShell shell_{HeadlessOptions{dir_.path()}};
  App app_{shell_};
  std::vector<std::string> events_;
};

TEST_F(TrayOnShell, BuiltIdleThenFollowsTheVisualsAndThePulse) {
  // An empty answer means that the icon was built; a text would be the error.
  ASSERT_EQ(build_tray(app_), std::nullopt);
  EXPECT_TRUE(tray().template_image);
  EXPECT_EQ(tray().image, make_icon(TrayVisual::Idle, 0));
  EXPECT_EQ(tray().tooltip, std::nullopt);

  set_tray_visual(app_, TrayVisual{TrayVisual::Paused, 3});
  EXPECT_EQ(tray().tooltip, "Zuvra paused, back in 3 min");
  EXPECT_TRUE(tray().template_image);
  // The pulse is coloured, so the template flag that the paused icon had must go, or the red would
  // not show.
  set_tray_pulse(app_, 180, true, "Off task? Video");
  EXPECT_FALSE(tray().template_image);
  EXPECT_EQ(tray().image, pulse_icon(180, true));
  EXPECT_EQ(tray().tooltip, "Off task? Video");
  set_tray_pulse(app_, 90, true, std::nullopt);  // no tooltip: the current one stays
  EXPECT_EQ(tray().tooltip, "Off task? Video");
  // The active visual has no tooltip of its own and clears the one the pulse left. A pulse without
  // a tooltip, just above, leaves it alone.
  set_tray_visual(app_, TrayVisual{TrayVisual::Active});
  EXPECT_FALSE(tray().template_image);
  EXPECT_EQ(tray().tooltip, std::nullopt);
  EXPECT_EQ(tray().image, make_icon(TrayVisual::Active, 0));
}

TEST_F(TrayOnShell, WithoutTheIconNothingHappens) {
  // build_tray was not called, and neither of the setters creates the icon by itself.
  set_tray_visual(app_, TrayVisual{TrayVisual::Active});
  set_tray_pulse(app_, 255, false, "x");
  EXPECT_FALSE(shell_.tray(kTrayId).has_value());
}

TEST_F(TrayOnShell, ClicksSendShortcutsOrTogglePopup) {
  ASSERT_EQ(build_tray(app_), std::nullopt);
  std::vector<std::string> shortcuts;
  shell_.listen("tray-shortcut", [&](const ordered_json& p) { shortcuts.push_back(p.get<std::string>()); });
  // released is true unless stated, as the tray acts on the release of a button and not on the
  // press.
  const auto click = [&](MouseButton button, bool alt, bool control, bool released = true) {
    TrayClick c{1800, 12, button, released, Modifiers{.alt = alt, .control = control}};
    shell_.click_tray(kTrayId, c);
    shell_.run_pending();
  };
  click(MouseButton::Left, true, true);  // Option wins over Control
  click(MouseButton::Left, false, true);
  click(MouseButton::Middle, true, false);  // the modifiers count on any button
  click(MouseButton::Right, false, true);
  // Option sends "break" and Control sends "startend". None of these clicks also toggled the
  // popup, which is still hidden.
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"break", "startend", "break", "startend"}));
  EXPECT_FALSE(shell_.window("popup")->visible);

  click(MouseButton::Left, false, false, false);  // a press alone does nothing
  EXPECT_FALSE(shell_.window("popup")->visible);
  click(MouseButton::Right, false, false);  // any button toggles
  EXPECT_TRUE(shell_.window("popup")->visible);
  // 1600 is the click's x of 1800 less the popup's width of 200, and 18 is 6 below the click's y
  // of 12.
  EXPECT_EQ(shell_.window("popup")->position, (PhysicalPoint{1600, 18}));
  click(MouseButton::Middle, false, false);  // a middle click (a host's secondary activation) too
  EXPECT_FALSE(shell_.window("popup")->visible);
  click(MouseButton::Middle, false, false);
  EXPECT_TRUE(shell_.window("popup")->visible);
  click(MouseButton::Left, false, false);
  EXPECT_FALSE(shell_.window("popup")->visible);
  // The plain clicks added nothing to the four shortcuts from before.
  EXPECT_EQ(shortcuts.size(), 4u);
}

// The pulse thread sleeps while there is nothing to pulse and draws once the detection loop wakes it.
TEST_F(TrayOnShell, ThePulseThreadDrawsOnceWokenAndGivesTheIconBack) {
  auto opened = Storage::open(dir_ / "zuvra.db");
  ASSERT_TRUE(opened.ok());
  register_session_states(app_, std::move(opened).value(), AppSettings{});
  ASSERT_EQ(build_tray(app_), std::nullopt);
  // This flag belongs to the whole process, so it is set to a known state here and again at the
  // end, for the tests that follow.
  PULSE_OWNS = false;
  PulseWatch watch;
  // The thread holds references to watch and app_, so it must be joined before this function ends.
  // From here on the test uses EXPECT alone: an ASSERT would return with the thread still
  // joinable, and its destructor would then end the program.
  std::thread pulse([&] { run_pulse_loop(app_, watch); });
  // Runs what the pulse thread posted until the tray shows `image` (or a long time passed).
  const auto tray_becomes = [&](const TrayImage& image) {
    // The deadline uses the steady clock, which changes to the system time do not move.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      shell_.run_pending();
      if (tray().image == image) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  // Session and candidate are set under a single lock, so the loop cannot see the one without the
  // other.
  app_.state<Tracker>().with([](Tracker& t) {
    t.start_session("Code", 7, clock().now_local(), "Code");
    t.candidate_since = clock().now_local();
  });
  app_.provide(watch);  // as the program's: the detection loop's wake reaches it
  wake_pulse_when_wanted(app_);
  EXPECT_TRUE(tray_becomes(pulse_icon(255, false)));  // a candidate: the steady disc
  EXPECT_TRUE(PULSE_OWNS);

  // No second wake is needed: while it is pulsing, the loop looks at the tracker by itself and
  // notices that the candidate is gone.
  app_.state<Tracker>().with([](Tracker& t) { t.candidate_since.reset(); });
  EXPECT_TRUE(tray_becomes(make_icon(TrayVisual::Active, 0)));  // given back to the session's visual
  EXPECT_FALSE(PULSE_OWNS);

  // The stop has to come before the join, which would otherwise wait for a loop that nothing has
  // told to end.
  watch.wakeup.stop();
  pulse.join();
  PULSE_OWNS = false;
}

}  // namespace
}  // namespace zuvra::testing
