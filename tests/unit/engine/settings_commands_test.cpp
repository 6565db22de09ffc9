/*
 * Runs the settings commands through the dispatcher and checks the places a change must reach: the
 * settings table, the AppSettings record in memory, the log and, during a session, the phone. The
 * fixture registers the commands and replaces the two phone routines with recorders that write to
 * one list. Input out of range is corrected rather than refused, while a failed write rejects the
 * call and must leave the record unchanged.
 */
#include "engine/settings_commands.h"

#include "user_commands_fixture.h"

namespace zuvra::testing {
namespace {

// Both phone routines append to phone_, so comparing that list also checks the order in which
// publishing and the mode notice happen.
class SettingsCommandsTest : public UserCommandsTest {
 protected:
  void SetUp() override {
    UserCommandsTest::SetUp();
    register_settings_commands(commands_);
    routines_.publish = [this](App&, bool active, const std::string& mode, int64_t budget, bool suppress_push) {
      phone_.push_back(fmt::format("publish {} {} {} {}", active, mode, budget, suppress_push ? "quiet" : "push"));
    };
    routines_.notify_phone_mode_change = [this](App&, const std::string& mode, int64_t budget) {
      phone_.push_back(fmt::format("mode notice {} {}", mode, budget));
    };
  }
  // For calls expected to succeed; the name, the arguments and the answer go into the failure
  // message because many cases share this one expectation.
  void ok(const std::string& name, const json& args = json::object()) {
    const CommandAnswer answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << " " << args.dump() << ": " << answer.value.dump();
  }
  Texts phone_;
};

// Arm minutes are held within 1 to 60. Break minutes are held within 15 to 240, except that 0
// means off and stays 0, so 5 becomes 15 while 0 is not raised.
TEST_F(SettingsCommandsTest, MinutesAreClampedStoredAndLogged) {
  struct Case {
    const char* command;
    uint64_t minutes;
    const char* stored;
    const char* line;
  };
  const Case cases[] = {
      {"set_arm_minutes", 0, "1", "Arm duration updated to 1 min"},
      {"set_arm_minutes", 600, "60", "Arm duration updated to 60 min"},
      {"set_arm_minutes", 3, "3", "Arm duration updated to 3 min"},
      {"set_break_minutes", 0, "0", "Break reminder -> off"},
      {"set_break_minutes", 5, "15", "Break threshold -> 15 min"},
      {"set_break_minutes", 16, "16", "Break threshold -> 16 min"},
      {"set_break_minutes", 1000, "240", "Break threshold -> 240 min"},
  };
  for (const Case& c : cases) {
    ok(c.command, {{"minutes", c.minutes}});
    // Each command writes one setting, and its key selects both the stored text and the field in
    // the record, so the two are checked against the same expected value.
    const std::string key = std::string(c.command) == "set_arm_minutes" ? "arm_minutes" : "break_minutes";
    EXPECT_EQ(stored(key), c.stored) << c.command << " " << c.minutes;
    const uint64_t record = settings([&](const AppSettings& s) { return key == "arm_minutes" ? s.arm_minutes : s.break_minutes; });
    EXPECT_EQ(std::to_string(record), c.stored) << c.command << " " << c.minutes;
    EXPECT_NE(log().find(c.line), std::string::npos) << c.line;
  }
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(SettingsCommandsTest, TheArmingWindowStartsOverOnlyWithoutASession) {
  // Opens a window with 40 s banked. It is used twice, once without a session and once with one.
  auto arming = [&] {
    tracker([&](Tracker& t) {
      t.arming_started = clock_.now_local();
      t.arming_since = clock_.now_local();
      t.arming_secs = 40;
      t.trigger_app = "Code";
    });
  };
  arming();
  ok("set_arm_minutes", {{"minutes", 10}});
  tracker([](Tracker& t) {
    EXPECT_FALSE(t.arming_started || t.arming_since);
    EXPECT_EQ(t.arming_secs, 0);
    EXPECT_EQ(t.trigger_app, "");
  });
  start_session();
  // A paused session still counts as a session, so the same command must leave the arming fields
  // alone this time.
  tracker([](Tracker& t) { t.pause(); });
  arming();
  ok("set_arm_minutes", {{"minutes", 10}});
  tracker([](Tracker& t) {
    EXPECT_EQ(t.arming_secs, 40);
    EXPECT_EQ(t.trigger_app, "Code");
  });
}

// A time that is not accepted falls back to a fixed value, not to the one stored before: "x" gives
// 08:00 although 07:30 was saved by the first call. "9:5" is accepted and kept without being
// padded to 09:05.
TEST_F(SettingsCommandsTest, QuietHoursKeepAcceptedTimesAsTypedAndReplaceOthers) {
  ok("set_quiet_hours", {{"enabled", true}, {"start", "25:00"}, {"end", "07:30"}});
  EXPECT_EQ(rows("SELECT key, value FROM settings WHERE key LIKE 'quiet%' ORDER BY key"),
            (Texts{"quiet_end|07:30", "quiet_hours_enabled|true", "quiet_start|20:00"}));
  EXPECT_NE(log().find("Quiet hours on (20:00-07:30)"), std::string::npos);
  ok("set_quiet_hours", {{"enabled", false}, {"start", "9:5"}, {"end", "x"}});
  settings([](const AppSettings& s) {
    EXPECT_FALSE(s.quiet_hours_enabled);
    EXPECT_EQ(s.quiet_start, "9:5");
    EXPECT_EQ(s.quiet_end, "08:00");
  });
  EXPECT_NE(log().find("Quiet hours off (9:5-08:00)"), std::string::npos);
}

// A mode that is not accepted, here "Lenient", is stored as balanced and the call still succeeds.
// Without a session the phone hears nothing.
TEST_F(SettingsCommandsTest, TheResponseModeIsCheckedAndReachesThePhoneOnlyInASession) {
  ok("set_response_mode", {{"mode", "Lenient"}});
  EXPECT_EQ(stored("response_mode"), "balanced");
  ok("set_response_mode", {{"mode", "strict"}});
  EXPECT_EQ(stored("response_mode"), "strict");
  EXPECT_NE(log().find("Response mode -> balanced"), std::string::npos);
  EXPECT_TRUE(phone_.empty());

  start_session();
  ok("set_response_mode", {{"mode", "strict"}});  // the same mode again is shared again
  // The publish goes out quietly and the mode notice follows it, so the change itself is not
  // pushed twice.
  EXPECT_EQ(phone_, (Texts{"publish true strict 1 quiet", "mode notice strict 1"}));
}

TEST_F(SettingsCommandsTest, FocusModeTogglesLogsItsRowsAndShowsOnParkedPagesMidSession) {
  const auto answer = [&] { return call("toggle_focus_mode").value; };
  EXPECT_EQ(answer(), true);
  EXPECT_EQ(answer(), false);
  EXPECT_EQ(rows("SELECT action, mid_session FROM focus_mode_events ORDER BY id"), (Texts{"on|0", "off|0"}));
  EXPECT_EQ(block_state(), "");
  EXPECT_TRUE(phone_.empty());

  // On an automatic break: not mid-session, no block state, but the live session is republished.
  start_session();
  // A session on a break is still live for the phone but is not logged as mid-session, which
  // separates the two conditions.
  tracker([&](Tracker& t) { t.enter_break("sleep", clock_.now_local()); });
  EXPECT_EQ(answer(), true);
  EXPECT_EQ(block_state(), "");
  EXPECT_EQ(phone_.size(), 2u);

  // Active: the parked pages hide their escape buttons at once.
  tracker([](Tracker& t) { t.resume_from_break(); });
  EXPECT_EQ(answer(), false);
  EXPECT_EQ(answer(), true);
  EXPECT_EQ(last_block_state(), (BlockState{true, true}));
  // The first two rows come from the toggles without a session. The third was written on the
  // break, hence its 0, and the last two while active.
  EXPECT_EQ(rows("SELECT action, mid_session FROM focus_mode_events WHERE id > 2 ORDER BY id"),
            (Texts{"on|0", "off|1", "on|1"}));
  EXPECT_NE(log().find("Focus mode ON (mid-session)"), std::string::npos);
  // The newline makes this match a line that ends right after OFF, with no "(mid-session)" behind
  // it.
  EXPECT_NE(log().find("Focus mode OFF\n"), std::string::npos);
  EXPECT_EQ(phone_.back(), "mode notice balanced 1");
}

// The write has to come before the change in memory. If the record were changed first, a rejected
// call would leave the program running on a value that is lost at the next start.
TEST_F(SettingsCommandsTest, ASettingThatCannotBeStoredRejectsTheCallAndKeepsTheRecord) {
  break_writes();
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"set_arm_minutes", {{"minutes", 10}}},
           {"set_quiet_hours", {{"enabled", true}, {"start", "21:00"}, {"end", "07:00"}}},
           {"set_break_minutes", {{"minutes", 30}}},
           {"set_response_mode", {{"mode", "strict"}}},
           {"toggle_focus_mode", json::object()}}) {
    const CommandAnswer answer = call(name, args);
    ASSERT_FALSE(answer.ok) << name;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the reason after it open.
    EXPECT_EQ(answer.value.get<std::string>().rfind("the setting could not be saved: ", 0), 0u) << answer.value.dump();
  }
  // Comparing the whole record after all five calls shows that none of them left a partial change.
  EXPECT_EQ(settings([](const AppSettings& s) { return s; }), AppSettings{.onboarding_complete = true});
  EXPECT_EQ(log().find("Focus mode"), std::string::npos);
}

}  // namespace
}  // namespace zuvra::testing
