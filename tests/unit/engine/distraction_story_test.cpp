#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "distraction_fixture.h"

namespace zuvra::testing {
namespace {

const PassValues kVideo = site("youtube.com", Tier::Distraction);
const PassValues kNews = site("news.example", Tier::Neutral);
const PassValues kEditor = application("Code");  // a built-in work application
const PassValues kNotes = application("Notes");   // neutral

TEST_F(DistractionTest, BalancedDistractionWalksGraceLadderAndReturnGrace) {
  step(kEditor);
  // A candidate for 24 seconds, opened on the 25th.
  step(kVideo);
  EXPECT_EQ(distraction_events_emitted(), (std::vector<bool>{true}));
  steps(kVideo, 24);
  EXPECT_TRUE(distraction_rows().empty());
  EXPECT_EQ(stage(), 0);
  step(kVideo);
  EXPECT_EQ(distraction_rows(), (std::vector<std::string>{"Google Chrome|NULL|NULL"}));
  EXPECT_EQ(distraction_events_emitted(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(log_has("Distraction started - \"Google Chrome\""));
  EXPECT_EQ(tracker([](Tracker& t) { return t.distraction_source; }), "builtin");

  // The ladder, balanced and without anchored work: 60 / 180 / 420 seconds of the open streak.
  struct Rung {
    int64_t secs;
    int stage;
  };
  int64_t at = 0;
  for (const Rung r : {Rung{59, 0}, Rung{60, 1}, Rung{179, 1}, Rung{180, 2}, Rung{419, 2}, Rung{420, 3}}) {
    step(kVideo, r.secs - at);
    at = r.secs;
    EXPECT_EQ(stage(), r.stage) << r.secs;
  }

  // Five seconds on a neutral page and back: the same event, the same streak total.
  shell_.clear_events();
  steps(kNews, 5);
  step(kVideo);
  EXPECT_EQ(distraction_events_emitted(), (std::vector<bool>{false, true}));
  EXPECT_EQ(distraction_rows().size(), 1u);
  // The streak stopped while away (folded at the first pass away) and runs on from here.
  EXPECT_EQ(tracker([&](Tracker& t) { return current_distraction_secs(t, clock_.now_local()); }), 421);

  // Twelve seconds away end it as "returned", with the whole time as its length.
  steps(kNews, 12);
  EXPECT_EQ(distraction_rows()[0], "Google Chrome|NULL|NULL");
  step(kNews);
  EXPECT_EQ(distraction_rows()[0], "Google Chrome|422|returned");
  EXPECT_TRUE(log_has("Distraction ended - returned to work"));
  EXPECT_EQ(stage(), 0);
}

TEST_F(DistractionTest, OpeningAndReturnGracesFollowTheMode) {
  struct Case {
    std::string mode;
    int opening;        // seconds from the candidate to the event
    int returning;      // seconds away before it ends
  };
  for (const Case& c : {Case{"lenient", 45, 8}, Case{"strict", 15, 25}, Case{"odd", 25, 12}}) {
    SCOPED_TRACE(c.mode);
    settings([&](AppSettings& s) { s.response_mode = c.mode; });
    const size_t before = distraction_rows().size();
    step(kVideo);
    steps(kVideo, c.opening - 1);
    EXPECT_EQ(distraction_rows().size(), before);
    step(kVideo);
    ASSERT_EQ(distraction_rows().size(), before + 1);
    step(kNews);  // the return grace starts
    steps(kNews, c.returning - 1);
    EXPECT_EQ(distraction_rows().back(), "Google Chrome|NULL|NULL");
    step(kNews);
    EXPECT_EQ(distraction_rows().back(), "Google Chrome|1|returned");
  }
  EXPECT_EQ(return_grace_secs("lenient", true), 25);  // focus mode returns as strict
}

TEST_F(DistractionTest, SwitchingToWorkEndsTheDistractionAtOnce) {
  step(kVideo);
  steps(kVideo, 40);  // open for 16 seconds
  shell_.clear_events();
  step(kEditor);
  EXPECT_EQ(distraction_rows(), (std::vector<std::string>{"Google Chrome|16|returned"}));
  EXPECT_EQ(distraction_events_emitted(), (std::vector<bool>{false}));
  EXPECT_TRUE(log_has("Distraction ended - switched to work"));
  EXPECT_FALSE(tracker([](Tracker& t) { return t.distraction_event_id || t.distraction_since || t.candidate_since; }));
}

TEST_F(DistractionTest, FrequentDistractionsRaiseTheAntiGamingLevelAndTightenTheLadder) {
  // Five distractions within half an hour: the fourth raises the level to 1, the fifth to 2.
  for (int i = 0; i < 5; ++i) {
    steps(kVideo, 26);
    step(kEditor);
  }
  EXPECT_EQ(tracker([](Tracker& t) { return t.gaming_level; }), 2);
  EXPECT_EQ(rows("SELECT session_id, level FROM gaming_flags ORDER BY id"),
            (std::vector<std::string>{std::to_string(session_id_) + "|1", std::to_string(session_id_) + "|2"}));
  EXPECT_EQ(rows("SELECT max_gaming_flag FROM sessions"), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(log_has("Anti-gaming flag -> 1"));
  EXPECT_TRUE(log_has("Anti-gaming flag -> 2"));
  // Level 2 in balanced mode: the distraction is in the fast pulse from its first second.
  steps(kVideo, 26);
  EXPECT_EQ(stage(), 2);
}

TEST_F(DistractionTest, ADisplayAsleepCreditsOnlyDistractions) {
  static_cast<FakeDisplaySleep&>(*sources_.display).asleep = true;
  step(kNotes, 5);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.app_secs.contains("Notes"); }));
  step(kVideo, 5);
  EXPECT_EQ(tracker([](Tracker& t) { return t.app_secs["youtube.com"]; }), 5);
  // A browser without a site whose title is only its name books the pass on the last key credited.
  static_cast<FakeDisplaySleep&>(*sources_.display).asleep = false;
  PassValues bare = application("Google Chrome");
  bare.browser = true;
  step(bare, 2);
  EXPECT_EQ(tracker([](Tracker& t) { return t.app_secs["youtube.com"]; }), 7);
}

TEST_F(DistractionTest, AppEventsFollowTheCreditedKey) {
  step(kEditor);
  step(kEditor);
  step(kVideo);
  EXPECT_EQ(rows("SELECT app_name, url, duration_seconds, is_distraction FROM app_events ORDER BY id"),
            (std::vector<std::string>{"Code|NULL|2|0", "Google Chrome|https://youtube.com/watch|NULL|1"}));
}

}  // namespace
}  // namespace zuvra::testing

namespace zuvra::testing {
namespace {

class FocusTest : public DistractionTest {
 protected:
  void SetUp() override {
    DistractionTest::SetUp();
    settings([](AppSettings& s) { s.focus_mode = true; });
  }
  std::vector<std::string> parked_rows() { return rows("SELECT url FROM parked_urls ORDER BY id"); }
};

TEST_F(FocusTest, ASiteIsBlockedAtOnceAndAgainOnlyAfterItsGuardWithoutARowStorm) {
  const PassValues video = site("youtube.com", Tier::Distraction);
  step(video);
  EXPECT_EQ(distraction_rows(), (std::vector<std::string>{"Google Chrome|0|auto_close"}));
  EXPECT_EQ(parked_rows().size(), 1u);
  EXPECT_EQ(distraction_events_emitted(), (std::vector<bool>{false}));
  EXPECT_TRUE(log_has("Focus mode - instant block \"Google Chrome\""));
  EXPECT_TRUE(tracker([](Tracker& t) { return t.parked_keys.contains("youtube.com") && !t.distraction_since; }));

  // The tab still shows the site (the park did not take): 1 s later nothing; from 2 s the park is repeated, but
  // rows and log lines come at most once per 25 seconds.
  step(video);
  EXPECT_EQ(distraction_events_emitted().size(), 1u);
  for (int i = 0; i < 23; ++i) step(video);
  EXPECT_EQ(distraction_rows().size(), 1u);
  EXPECT_EQ(parked_rows().size(), 1u);
  EXPECT_EQ(log_count("Focus mode - instant block \"Google Chrome\""), 1u);
  EXPECT_GT(distraction_events_emitted().size(), 5u);  // parked again every other second
  step(video);  // 25 s after the first block, within the guard of the last park
  EXPECT_EQ(distraction_rows().size(), 1u);
  step(video);
  EXPECT_EQ(distraction_rows().size(), 2u);
  EXPECT_EQ(parked_rows().size(), 2u);
}

TEST_F(FocusTest, ABrowserThatCannotParkIsToldOncePerSiteAndSession) {
  const PassValues video = site("youtube.com", Tier::Distraction, "Firefox");
  for (int i = 0; i < 120; ++i) step(video);
  EXPECT_EQ(distraction_rows(), (std::vector<std::string>{"Firefox|0|unsupported_browser"}));
  EXPECT_EQ(notifier_.titles, (std::vector<std::string>{"Zuvra can't close tabs in Firefox"}));
  EXPECT_FALSE(tracker([](Tracker& t) { return t.parked_keys.contains("youtube.com"); }));
  // Another site is told once too.
  for (int i = 0; i < 10; ++i) step(site("reddit.com", Tier::Distraction, "Firefox"));
  EXPECT_EQ(notifier_.titles.size(), 2u);
  EXPECT_EQ(distraction_rows().size(), 2u);
}

TEST_F(FocusTest, AnApplicationIsClosedWithANoticeAtMostOncePerGuard) {
  const PassValues game = application("Steam", "/usr/games/steam");
  for (int i = 0; i < 30; ++i) step(game);
  EXPECT_EQ(notifier_.titles, (std::vector<std::string>{"Zuvra closed Steam"}));
  EXPECT_EQ(distraction_rows(), (std::vector<std::string>{"Steam|0|auto_close"}));
  step(game);  // 30 s later
  EXPECT_EQ(notifier_.titles.size(), 2u);
  EXPECT_EQ(distraction_rows().size(), 2u);
}

TEST_F(FocusTest, ParkedAndGuardedGoesBackToWorkAndAnAllowedSiteIsLeftAlone) {
  grant_temp_allow(app_, "youtube.com", 15);
  for (int i = 0; i < 10; ++i) step(site("youtube.com", Tier::Distraction));
  EXPECT_TRUE(distraction_rows().empty());
  EXPECT_TRUE(notifier_.titles.empty());
}

}  // namespace
}  // namespace zuvra::testing

namespace zuvra::testing {
namespace {

TEST_F(DistractionTest, TheDecisionOnApplicationsFollowsTheListsInOrder) {
  settings([](AppSettings& s) { s.distraction_apps = {"zuvra", "Sublime Text", "Claude"}; });
  struct Case {
    PassValues front;
    bool distraction;
    std::string label;  // the source of the event the distraction opens
  };
  const std::vector<Case> cases = {
      {application("  ZUVRA Helper "), false, ""},                 // the program itself, even when listed
      {application("Sublime Text"), true, "you"},                  // the user's list beats the built-in work list
      {application("Claude"), true, "you"},                        // a listed AI application
      {application("ChatGPT"), false, ""},                         // an AI application is no distraction by itself
      {application("ChatGPT", "/opt/games/chatgpt"), false, ""},   // ... not even as a game
      {application("Solitaire", "/home/u/.steam/steamapps/x"), true, "builtin"},  // a game by its path
      {application("Spotify"), true, "builtin"},                   // a built-in distraction word
      {application("Notes"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.front.fg.app + " " + c.front.fg.path);
    step(kEditor);
    step(c.front);
    EXPECT_EQ(memory_.decision.distraction, c.distraction);
    if (!c.distraction) continue;
    steps(c.front, 25);
    EXPECT_EQ(tracker([](Tracker& t) { return t.distraction_source; }), c.label);
  }
}

}  // namespace
}  // namespace zuvra::testing
