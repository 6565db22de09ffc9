/*
 * Checks the status that the popup reads and the watch that decides when to send it. get_status
 * combines the Tracker, the settings, the account and the database with the current clock, so the
 * tests set fields directly and compare the resulting JSON. Tables cover the session phases, the
 * escalation ladder, the learned thresholds, temporary allows and the marketing prompt. Some
 * inputs are globals outside those states and have to be reset between cases and tests. The last
 * test drives StatusWatch through a sequence of changes in which each step builds on the one
 * before.
 */
#include "engine/status.h"
#include "engine/status_watch.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/time_text.h"
#include "pass_fixture.h"

namespace zuvra::testing {
namespace {

// The names are compared as a sequence, so a key that is added, dropped or moved in the status
// needs the same change at the same place here.
const std::vector<std::string> kKeys = {"state",
                                        "elapsedSecs",
                                        "currentApp",
                                        "currentPage",
                                        "currentTitle",
                                        "currentDomain",
                                        "endPrompt",
                                        "autoEndOffer",
                                        "autoEndLearned",
                                        "sessionPriorMins",
                                        "typicalSessionMins",
                                        "currentPath",
                                        "triggerApp",
                                        "armingSecs",
                                        "armingPct",
                                        "armingRemainingSecs",
                                        "armingActive",
                                        "onIdleBreak",
                                        "onBreak",
                                        "onDistraction",
                                        "distractionSecs",
                                        "distractionApp",
                                        "escalation",
                                        "canSnooze",
                                        "focusMode",
                                        "responseMode",
                                        "breakMinutes",
                                        "endAskMins",
                                        "endStopMins",
                                        "learnedAskMins",
                                        "learnedStopMins",
                                        "distractionSource",
                                        "distractionSources",
                                        "tempAllows",
                                        "tempAllowAvailable",
                                        "offDuty",
                                        "offManual",
                                        "offRemainingSecs",
                                        "quietHoursEnabled",
                                        "quietStart",
                                        "quietEnd",
                                        "paused",
                                        "pauseRemainingSecs",
                                        "pausesLeft",
                                        "automationDenied",
                                        "extensionMissing",
                                        "breakEnforced",
                                        "breakSnoozeCount",
                                        "inBreakLock",
                                        "breakLockRemainingSecs",
                                        "endedRemainingSecs",
                                        "summary",
                                        "liveTopApps",
                                        "switchCount",
                                        "startedAt",
                                        "armMinutes",
                                        "signedIn",
                                        "marketingPromptUnshown"};

class StatusTest : public PassTest {
 protected:
  // These globals outlive the fixture's app, so they are cleared here or a later test would start
  // with a learned length or an earned offer.
  void TearDown() override {
    SESSION_PRIOR_SECS = 0;
    END_EARNED = false;
    PassTest::TearDown();
  }

  // Builds the status directly from the four states, without the dispatcher. The ordered JSON type
  // keeps the keys in the order they were written.
  ordered_json status() {
    return ordered_json(get_status(app_.state<Tracker>(), app_.state<AppSettings>(), app_.state<AccountState>(),
                                   app_.state<Storage>()));
  }

  // A point in time before the fixture's current clock. The clock stands still unless a test moves
  // it, so the differences come out exact.
  LocalTime ago(int64_t secs) const { return add_secs(clock_.now_local(), -secs); }
};

TEST_F(StatusTest, TheDispatcherAnswersWithTheFiftySevenKeysInTheirOrder) {
  Dispatcher commands;
  register_status_commands(commands);
  const auto answer = commands.dispatch(app_, "get_status", json::object());
  ASSERT_TRUE(answer && answer->ok);
  // Reads the keys in the order the answer holds them, which a lookup by name would not check.
  std::vector<std::string> keys;
  for (const auto& item : answer->value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, kKeys);
  // Optionals are written as null, never left out.
  EXPECT_TRUE(answer->value["sessionPriorMins"].is_null());
  EXPECT_TRUE(answer->value["typicalSessionMins"].is_null());
  EXPECT_TRUE(answer->value["automationDenied"].is_null());
  EXPECT_TRUE(answer->value["summary"].is_null());
}

TEST_F(StatusTest, EachPhaseReadsAsThePopupExpects) {
  // One situation per row: set changes the Tracker and the settings, and expected lists the keys
  // that matter for it. Other keys are not compared.
  struct Case {
    const char* phase;
    std::function<void(Tracker&, AppSettings&)> set;
    ordered_json expected;  // the keys to check
  };
  const std::vector<Case> cases = {
      {"no session",
       [](Tracker&, AppSettings&) {},
       {{"state", "idle"},
        {"armingActive", false},
        {"armingRemainingSecs", 300},
        {"liveTopApps", json::array()},
        {"startedAt", ""},
        {"switchCount", 0},
        {"offDuty", false},
        {"pausesLeft", 2},
        {"signedIn", true},
        {"marketingPromptUnshown", true}}},
      {"arming",
       [&](Tracker& t, AppSettings&) {
         // The time shown is 100 s banked plus 50 s since arming_since, 150 s in all. Against the
         // default 300 s that is 50 percent, with 150 s remaining.
         t.trigger_app = "Code";
         t.arming_secs = 100;
         t.arming_since = ago(50);
       },
       {{"state", "arming"},
        {"triggerApp", "Code"},
        {"armingSecs", 150},
        {"armingPct", 50},
        {"armingRemainingSecs", 150},
        {"armingActive", true}}},
      {"active",
       [&](Tracker& t, AppSettings&) {
         // The clock stands at 10:00, so a start 3600 s ago reads as 09:00 AM.
         t.start_session("Code", 7, ago(3600), "Code");
         t.current_app = "Firefox";
         t.current_display = "Docs";
         t.current_url = "https://www.Example.com/a/b?z=1&a=2";
         // Five applications are given and three are listed, by falling seconds: 50, 40 and 30.
         // The ones with 5 and 1 are dropped. Listing "c" in distraction_keys is what marks it as
         // a distraction.
         t.app_secs = {{"a", 5}, {"b", 50}, {"c", 40}, {"d", 30}, {"e", 1}};
         t.distraction_keys = {"c"};
         t.off_task_switches = 4;
       },
       {{"state", "active"},
        {"elapsedSecs", 3600},
        {"currentApp", "Firefox"},
        {"currentPage", "Docs"},
        {"currentDomain", "Example.com"},
        {"currentPath", "a/b?a=2&z=1"},
        {"onDistraction", false},
        {"armingActive", false},
        {"switchCount", 4},
        {"startedAt", "09:00 AM"},
        {"liveTopApps",
         {{{"app", "b"}, {"secs", 50}, {"isDistraction", false}},
          {{"app", "c"}, {"secs", 40}, {"isDistraction", true}},
          {{"app", "d"}, {"secs", 30}, {"isDistraction", false}}}}}},
      {"distraction candidate",
       [&](Tracker& t, AppSettings&) {
         // A candidate is not a counted distraction yet: onDistraction is true but the seconds
         // stay at 0 and there is no escalation. The state "break" covers this case as well as a
         // break that is due, so onBreak tells them apart.
         t.start_session("Code", 7, ago(600), "Code");
         t.current_app = "Steam";
         t.current_display = "Steam Store";
         t.candidate_since = ago(5);
       },
       {{"state", "break"},
        {"onDistraction", true},
        {"distractionSecs", 0},
        {"distractionApp", "Steam Store"},
        {"escalation", "none"},
        {"onBreak", false}}},
      {"break due",
       [&](Tracker& t, AppSettings& s) {
         // 45 minutes are exactly 2700 s, the age of the session, so the break is due on reaching
         // the limit and not just after passing it.
         s.break_minutes = 45;
         t.start_session("Code", 7, ago(2700), "Code");
       },
       {{"state", "break"},
        {"onBreak", true},
        {"breakEnforced", true},
        {"onDistraction", false},
        {"breakMinutes", 45}}},
      {"break due with a sleep not yet accounted for",
       [&](Tracker& t, AppSettings& s) {
         s.break_minutes = 45;
         t.start_session("Code", 7, ago(2700), "Code");
         // With 50 s of sleep still pending, the same 2700 s do not make the break due, so a sleep
         // is not mistaken for work before it is accounted for.
         PENDING_SLEEP_SECS = 50;
       },
       {{"state", "active"}, {"onBreak", false}, {"breakEnforced", false}}},
      {"paused",
       [&](Tracker& t, AppSettings& s) {
         // The session is 2760 s old and has been paused for 60 s, so 2700 s count. That would
         // reach the 45 minutes, but a pause holds the break back. 900 - 60 leaves 840 s of pause,
         // and one of the two pauses is used.
         s.break_minutes = 45;
         t.start_session("Code", 7, ago(2760), "Code");
         t.paused = true;
         t.paused_at = ago(60);
         t.pause_len_secs = 900;
         t.pauses_used = 1;
       },
       {{"state", "active"},
        {"paused", true},
        {"pauseRemainingSecs", 840},
        {"pausesLeft", 1},
        {"onBreak", false},
        {"breakEnforced", false},
        {"elapsedSecs", 2700}}},
      {"automatic break",
       [&](Tracker& t, AppSettings&) {
         // The break began 100 s ago, so 600 - 100 = 500 s count. A candidate left over from
         // before the break must not show as a distraction.
         t.start_session("Code", 7, ago(600), "Code");
         t.app_secs = {{"Code", 300}};
         t.enter_break("screen-off", ago(100));
         t.candidate_since = ago(5);
       },
       {{"state", "active"},
        {"onIdleBreak", true},
        {"onDistraction", false},
        {"elapsedSecs", 500},
        {"liveTopApps", {{{"app", "Code"}, {"secs", 300}, {"isDistraction", false}}}}}},
      {"enforced break",
       [&](Tracker& t, AppSettings&) {
         // An enforced break keeps the state "active"; the popup recognises it by inBreakLock and
         // the 250 s left.
         t.start_session("Code", 7, ago(600), "Code");
         t.break_lock = true;
         t.break_lock_until = add_secs(clock().now_local(), 250);
         t.break_snooze_count = 2;
       },
       {{"state", "active"}, {"inBreakLock", true}, {"breakLockRemainingSecs", 250}, {"breakSnoozeCount", 2}}},
      {"off duty",
       [&](Tracker&, AppSettings& s) { s.off_until = to_rfc3339(add_secs(clock().now_local(), 600)); },
       {{"state", "idle"}, {"offDuty", true}, {"offManual", true}, {"offRemainingSecs", 600}}},
      {"off duty window passed",
       [&](Tracker&, AppSettings& s) { s.off_until = to_rfc3339(ago(60)); },
       {{"offDuty", false}, {"offManual", false}, {"offRemainingSecs", 0}}},
      {"quiet hours",
       [&](Tracker&, AppSettings& s) {
         // 10:00 lies inside this window. The user is off duty, but offManual stays false because
         // the schedule and not off_until is the cause.
         s.quiet_hours_enabled = true;
         s.quiet_start = "09:30";
         s.quiet_end = "18:00";
       },
       {{"offDuty", true},
        {"offManual", false},
        {"quietHoursEnabled", true},
        {"quietStart", "09:30"},
        {"quietEnd", "18:00"}}},
      {"ended 3 s ago",
       [&](Tracker& t, AppSettings&) {
         t.start_session("Code", 7, ago(903), "Code");
         t.app_secs = {{"Code", 900}};
         // Steps back 3 s so that the session ends at that moment with 903 - 3 = 900 s, then
         // returns. The ended state lasts 10 s, so 7 s remain.
         clock_.advance_secs(-3);
         t.end_session("manual");
         clock_.advance_secs(3);
       },
       {{"state", "ended"},
        {"endedRemainingSecs", 7},
        {"liveTopApps", json::array()},
        {"summary",
         {{"durationSecs", 900},
          {"topApps", {{{"app", "Code"}, {"secs", 900}, {"isDistraction", false}}}},
          {"unknownSites", 0}}}}},
      {"ended without a summary",
       [&](Tracker& t, AppSettings&) { t.ended_at = ago(3); },
       {{"state", "idle"}, {"endedRemainingSecs", 0}, {"summary", nullptr}}},
      {"ended 10 s ago",
       [&](Tracker& t, AppSettings&) {
         // The other side of that limit: exactly 10 s after the end the state is idle again, while
         // the summary is still delivered. Its length is 910 - 10 = 900 s, and it names no
         // applications because none were credited.
         t.start_session("Code", 7, ago(910), "Code");
         clock_.advance_secs(-10);
         t.end_session("manual");
         clock_.advance_secs(10);
       },
       {{"state", "idle"},
        {"endedRemainingSecs", 0},
        {"summary", {{"durationSecs", 900}, {"topApps", json::array()}, {"unknownSites", 0}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    // Starts each case from a fresh Tracker and fresh settings, so the order of the rows does not
    // matter.
    tracker([](Tracker& t) { t = Tracker{}; });
    settings([](AppSettings& s) {
      s = AppSettings{};
      s.onboarding_complete = true;
    });
    {
      // Both states are held while set changes them. The inner block releases them before status()
      // reads the same states, and set must not use the tracker() or settings() helpers while they
      // are held.
      auto t = app_.state<Tracker>().lock();
      auto s = app_.state<AppSettings>().lock();
      c.set(*t, *s);
    }
    const ordered_json st = status();
    // Cleared after the status has been read, since the sleep case needs it up to then and the
    // following cases must not inherit it.
    PENDING_SLEEP_SECS = 0;
    for (const auto& item : c.expected.items()) EXPECT_EQ(st[item.key()], item.value()) << item.key();
  }
}

TEST_F(StatusTest, EscalationFollowsTheLadderOfTheDistractionInFront) {
  // Each row gives the seconds of the distraction and the flags that alter its stage. Stage 3
  // reads as "none", like stage 0, so the escalation text alone does not tell how far the ladder
  // has gone.
  struct Case {
    bool focus;
    int64_t secs;
    bool snoozed;
    bool snooze_used;
    std::string escalation;
    bool can_snooze;
  };
  const std::vector<Case> cases = {
      {false, 30, false, false, "none", false},    // stage 0
      {false, 100, false, false, "soft", false},   // stage 1
      {false, 200, false, false, "strong", true},  // stage 2
      {false, 200, false, true, "strong", false},  // the snooze was used
      {false, 420, false, false, "none", false},   // stage 3
      {true, 10, false, false, "none", false},     // focus mode: stage 3 at once
      {true, 100, true, false, "strong", false},   // snoozed in focus mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    settings([&](AppSettings& s) { s.focus_mode = c.focus; });
    tracker([&](Tracker& t) {
      // Resets the Tracker for each row, then starts a session of 1000 s, longer than the longest
      // distraction in the table at 420 s.
      t = Tracker{};
      t.start_session("Code", 7, ago(1000), "Code");
      t.current_app = "Firefox";
      t.current_url = "https://twitch.tv/x";
      // Splits the time into a running part and 10 s already banked, so the status has to add
      // both. For 200 s the distraction has been running for 190 s.
      t.distraction_since = ago(c.secs - 10);
      t.distraction_secs = 10;
      t.distraction_snoozed = c.snoozed;
      t.distraction_snooze_used = c.snooze_used;
    });
    const ordered_json st = status();
    EXPECT_EQ(st["distractionSecs"], c.secs);
    EXPECT_EQ(st["distractionApp"], "twitch.tv");
    // Snoozing is offered at the strong stage while the snooze is unused. The last row is strong
    // as well, but it is already snoozed and offers none.
    EXPECT_EQ(st["escalation"], c.escalation);
    EXPECT_EQ(st["canSnooze"], c.can_snooze);
  }
}

TEST_F(StatusTest, LearnedThresholdsAndTheEndOfferFollowTheTypicalLength) {
  struct Case {
    int64_t prior;
    ordered_json prior_mins;
    uint32_t ask;
    uint32_t stop;
  };
  // No known length gives null and the thresholds 45 and 90. 7200 s are 120 minutes, with 90 and
  // 180 being 0.75 and 1.5 times that. 59 s are 0 whole minutes, which is not null, and end up at
  // 20 and 45; 20000 s are 333 minutes and end up at 120 and 240.
  const std::vector<Case> cases = {{0, nullptr, 45, 90}, {7200, 120, 90, 180}, {59, 0, 20, 45}, {20000, 333, 120, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prior);
    SESSION_PRIOR_SECS = c.prior;
    const ordered_json st = status();
    EXPECT_EQ(st["sessionPriorMins"], c.prior_mins);
    EXPECT_EQ(st["learnedAskMins"], c.ask);
    EXPECT_EQ(st["learnedStopMins"], c.stop);
  }
  // The offer appears once it is earned and goes away when automatic ending is switched on, even
  // though END_EARNED stays set.
  END_EARNED = true;
  EXPECT_EQ(status()["autoEndOffer"], true);
  settings([](AppSettings& s) {
    s.auto_end_learned = true;
    s.end_ask_mins = 30;
    // The typical length comes from the settings, while SESSION_PRIOR_SECS still holds the 20000 s
    // of the last case, so the two values are shown to be independent.
    s.typical_session_mins = 50;
  });
  const ordered_json st = status();
  EXPECT_EQ(st["autoEndOffer"], false);
  EXPECT_EQ(st["autoEndLearned"], true);
  EXPECT_EQ(st["endAskMins"], 30);
  EXPECT_EQ(st["endStopMins"], 0);
  EXPECT_EQ(st["typicalSessionMins"], 50);
}

TEST_F(StatusTest, TemporaryAllowsAreListedByTimeLeftAndEndedOnesLeftOut) {
  tracker([&](Tracker& t) {
    t.start_session("Code", 7, ago(100), "Code");
    const LocalTime now = clock().now_local();
    // An allow that ends exactly now counts as ended, so gone.com is left out. b.com and c.com tie
    // at 60 s and come in the order of their names, ahead of a.com with 600 s.
    t.temp_allows = {
        {"a.com", add_secs(now, 600)}, {"b.com", add_secs(now, 60)}, {"c.com", add_secs(now, 60)}, {"gone.com", now}};
    // c.com has no entry here, and its granted minutes are then reported as 0 instead of the allow
    // being dropped.
    t.temp_allow_minutes = {{"a.com", 10}, {"b.com", 1}};
    t.current_app = "Chromium";
    t.current_url = "https://a.com/";
    // The site in front, a.com, has a running allow and is also listed as used, so no further
    // allow is offered.
    t.temp_allow_used = {"a.com"};
  });
  const ordered_json st = status();
  EXPECT_EQ(st["tempAllows"], (ordered_json{{{"key", "b.com"}, {"grantedMins", 1}, {"remainingSecs", 60}},
                                            {{"key", "c.com"}, {"grantedMins", 0}, {"remainingSecs", 60}},
                                            {{"key", "a.com"}, {"grantedMins", 10}, {"remainingSecs", 600}}}));
  EXPECT_EQ(st["tempAllowAvailable"], false);
}

TEST_F(StatusTest, TheMarketingPromptIsReadOnlyWhileSignedIn) {
  // The case without a stored value has to come first, because a value written by a later case
  // stays in the database. A missing value and "0" both mean the prompt has not been shown.
  for (const auto& [stored, unshown] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, true}, {"0", true}, {"1", false}}) {
    if (stored) {
      app_.state<Storage>().with(
          [&](Storage& db) { ASSERT_TRUE(db.set_setting("marketing_prompt_shown", *stored).ok()); });
    }
    EXPECT_EQ(status()["marketingPromptUnshown"], unshown);
  }
  app_.state<AccountState>().with([](AccountState& a) { a.signed_in = false; });
  const ordered_json st = status();
  EXPECT_EQ(st["signedIn"], false);
  EXPECT_EQ(st["marketingPromptUnshown"], false);
}

// The popup's page is told the status when something other than a running counter changed, and only while it
// listens; a page that starts listening is told the next status whatever it is.
TEST_F(StatusTest, ThePopupsPageIsToldTheStatusWhenMoreThanItsCountersChanged) {
  StatusWatch watch;
  // Counts the events sent so far. The checks compare this count before and after a pass.
  const auto told = [&] { return shell_.payloads("status-changed").size(); };
  start_session();

  watch.after_pass(app_);
  EXPECT_EQ(told(), 0u) << "no page listens";

  watch.set_popup_listening(true);
  watch.after_pass(app_);
  ASSERT_EQ(told(), 1u) << "a new listener hears the status at once";
  EXPECT_EQ(shell_.payloads("status-changed").back(), status());

  // tells says whether the change must reach the page. The cases run in order on one session
  // without a reset: the pause must begin before its countdown can be checked, and signing out
  // comes last.
  struct Case {
    const char* what;
    std::function<void()> change;
    bool tells;
  };
  const std::vector<Case> cases = {
      {"the session's clock moves", [&] { clock_.advance_secs(1); }, false},
      {"time is credited to the app in front", [&] { tracker([](Tracker& t) { t.app_secs["Code"] += 30; }); }, false},
      {"a temporary allow counts down",
       [&] {
         // Granting the allow is itself news, so it gets its own pass inside the change. After
         // that just the remaining time moves, from 600 s to 595 s, which must stay silent.
         tracker([&](Tracker& t) { t.temp_allows["steam"] = add_secs(clock_.now_local(), 600); });
         watch.after_pass(app_);  // granted: told
         clock_.advance_secs(5);
       },
       false},
      {"what is in front changes", [&] { tracker([](Tracker& t) { t.current_display = "Docs"; }); }, true},
      {"the session is paused",
       [&] {
         tracker([&](Tracker& t) {
           t.paused = true;
           t.paused_at = clock_.now_local();
           t.pause_len_secs = 900;
         });
       },
       true},
      {"the pause counts down", [&] { clock_.advance_secs(2); }, false},
      {"signed out", [&] { app_.state<AccountState>().with([](AccountState& a) { a.signed_in = false; }); }, true},
  };
  for (const Case& c : cases) {
    const size_t before = told();
    c.change();
    // Taken after the change, so an event sent while the change was being set up is not counted
    // against the case.
    const size_t granted = told();
    watch.after_pass(app_);
    // The second pass changes nothing, so it must add no event: a change is told once and not on
    // each pass.
    watch.after_pass(app_);
    EXPECT_EQ(told() - granted, c.tells ? 1u : 0u) << c.what << " (told " << told() - before << " in all)";
    if (c.tells) {
      EXPECT_EQ(shell_.payloads("status-changed").back(), status()) << c.what;
    }
  }

  watch.set_popup_listening(false);
  // The same kind of change was told above while the page listened, so silence here comes from the
  // page having left.
  tracker([](Tracker& t) { t.current_display = "Mail"; });
  const size_t before = told();
  watch.after_pass(app_);
  EXPECT_EQ(told(), before) << "the page left";
}

}  // namespace
}  // namespace zuvra::testing
