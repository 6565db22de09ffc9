#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "detect/block_page_server.h"
#include "detect/parking.h"
#include "distraction_fixture.h"

namespace zuvra::testing {
namespace {

const PassValues kVideo = site("youtube.com", Tier::Distraction);
const PassValues kEditor = application("Code");

class AllowTest : public DistractionTest {
 protected:
  void SetUp() override {
    DistractionTest::SetUp();
    register_allow_commands(commands_);
  }
  CommandAnswer command(const std::string& name, const json& args = json::object()) {
    return commands_.dispatch(app_, name, args).value();
  }
  // What is in front, as the tab capture leaves it in the tracker.
  void in_front(const PassValues& f) {
    tracker([&](Tracker& t) {
      t.current_app = f.fg.app;
      t.current_url = f.tab.url;
    });
  }
  void park(const std::string& key) {
    tracker([&](Tracker& t) {
      t.parked_keys.insert(key);
      t.parked_at[key] = clock_.now_local();
    });
  }
  bool distracted() { return memory_.decision.distraction; }

  Dispatcher commands_;
};

TEST_F(AllowTest, TempAllowHoldsExactlyItsMinutesOncePerSession) {
  step(kVideo);
  steps(kVideo, 35);  // an event open for 10 seconds
  park("YouTube.com");  // parked under another spelling of the same host
  in_front(kVideo);
  shell_.clear_events();
  const CommandAnswer answer = command("temp_allow", {{"minutes", 5}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);

  EXPECT_EQ(distraction_rows(), (std::vector<std::string>{"Google Chrome|10|temp_allow_15m"}));
  EXPECT_EQ(distraction_events_emitted(), (std::vector<bool>{false}));
  EXPECT_TRUE(log_has("Temporary allow - \"youtube.com\" for 15 min (once per site per session)"));
  EXPECT_TRUE(tracker([](Tracker& t) { return t.parked_keys.empty() && !t.distraction_event_id; }));

  // Fifteen minutes of no distraction, on any spelling of the host; the allow ends at exactly 15:00.
  const PassValues shouted = site("YouTube.com", Tier::Distraction);
  step(shouted, 1);
  EXPECT_FALSE(distracted());
  step(kVideo, 15 * 60 - 2);
  EXPECT_FALSE(distracted());
  EXPECT_FALSE(log_has("Temporary allow expired - \"youtube.com\", normal detection resumed"));
  step(kVideo, 1);
  EXPECT_TRUE(distracted());
  EXPECT_TRUE(log_has("Temporary allow expired - \"youtube.com\", normal detection resumed"));
  EXPECT_TRUE(tracker([](Tracker& t) { return t.temp_allows.empty() && t.temp_allow_minutes.empty(); }));

  // Used once: a second allow, even for another spelling, is refused and changes nothing.
  in_front(shouted);
  shell_.clear_events();
  command("temp_allow", {{"minutes", 30}});
  EXPECT_TRUE(log_has("Temporary allow REFUSED for \"YouTube.com\" - already used its allow this session"));
  EXPECT_TRUE(distraction_events_emitted().empty());
  step(kVideo);
  EXPECT_TRUE(distracted());
}

TEST_F(AllowTest, AllowMinutesAreFifteenOrThirty) {
  struct Case {
    uint64_t asked;
    int64_t granted;
  };
  int n = 0;
  for (const Case c : {Case{0, 15}, Case{15, 15}, Case{29, 15}, Case{30, 30}, Case{45, 30}, Case{60, 30}}) {
    const std::string key = "site" + std::to_string(n++) + ".example";
    grant_temp_allow(app_, key, c.asked);
    EXPECT_EQ(tracker([&](Tracker& t) { return t.temp_allow_minutes[key]; }), c.granted) << c.asked;
    EXPECT_EQ(tracker([&](Tracker& t) { return secs_between(clock_.now_local(), t.temp_allows[key]); }),
              c.granted * 60);
  }
}

TEST_F(AllowTest, TempAllowWithNothingInFrontOrABadArgumentDoesNothing) {
  in_front(PassValues{});
  EXPECT_TRUE(command("temp_allow", {{"minutes", 15}}).ok);
  for (const json& args : {json::object(), json{{"minutes", -1}}, json{{"minutes", "15"}}}) {
    EXPECT_FALSE(command("temp_allow", args).ok) << args.dump();
  }
  EXPECT_TRUE(tracker([](Tracker& t) { return t.temp_allow_used.empty(); }));
}

TEST_F(AllowTest, SnoozeMovesTheCloseFiveMinutesOncePerSession) {
  // No streak yet: nothing to snooze.
  EXPECT_TRUE(command("snooze_distraction").ok);
  EXPECT_FALSE(tracker([](Tracker& t) { return t.distraction_snooze_used; }));

  step(kVideo);
  steps(kVideo, 25);  // open
  command("snooze_distraction");
  EXPECT_TRUE(log_has("Distraction snoozed - +5 min (once per session)"));
  step(kVideo, 419);
  EXPECT_EQ(stage(), 2);  // would be the close without the snooze
  step(kVideo, 300);
  EXPECT_EQ(stage(), 2);
  step(kVideo, 1);
  EXPECT_EQ(stage(), 3);

  // Spent for the session: the next distraction gets none.
  step(kEditor);
  steps(kVideo, 26);
  command("snooze_distraction");
  EXPECT_FALSE(tracker([](Tracker& t) { return t.distraction_snoozed; }));
  EXPECT_EQ(log_count("Distraction snoozed - +5 min (once per session)"), 1u);
}

// The block page, parked from youtube.com, as the tab shows it.
PassValues block_page() {
  PassValues f = application("Google Chrome");
  f.browser = true;
  f.tab.url = placeholder_prefix() + "#https://youtube.com/watch?v=1";
  return f;
}

TEST_F(AllowTest, BlockPageAnswersCountOnlyAsExactQueryPiecesRightAfterTheBlockPage) {
  struct Case {
    std::string query;
    bool via_block_page;
    bool snoozed;
    bool detour = false;  // another page in front between the block page and the answer
  };
  const std::vector<Case> cases = {
      {"?v=1&zuvra5=1", true, true},
      {"?zuvra5=1", true, true},
      {"?v=1&zuvra5=1", false, false},           // the site's own address, not the block page's answer
      {"?v=1&zuvra5=1", true, false, true},
      {"?q=zuvra5=1", true, false},              // inside another piece's value
      {"?v=1&xzuvra5=1", true, false},           // a longer key
      {"/zuvra5=1?v=1", true, false},            // in the path
      {"?v=1#zuvra5=1", true, false},            // in the fragment
      {"?v=1&zuvra5=10", true, false},           // another value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + (c.via_block_page ? " after the block page" : ""));
    tracker([](Tracker& t) {
      t.snooze_used.clear();
      t.snoozed_until.clear();
    });
    park("youtube.com");
    step(kEditor);
    if (c.via_block_page) step(block_page());
    if (c.detour) step(site("news.example", Tier::Neutral));
    step(with_url(kVideo, "https://youtube.com/watch" + c.query));
    EXPECT_EQ(tracker([](Tracker& t) { return t.snoozed_until.contains("youtube.com"); }), c.snoozed);
  }
}

// The block page the extension shows is served on 127.0.0.1 under a secret path: its answers count as the file
// page's do, and only at its own port and secret (a look-alike page elsewhere is nobody's block page).
TEST_F(AllowTest, TheServedBlockPageAnswersLikeTheFileOneOnlyAtItsOwnAddress) {
  const std::optional<std::string> served = served_block_page_prefix();
  ASSERT_TRUE(served);
  const std::string rest = served->substr(std::string("http://127.0.0.1:").size());
  const std::string port = rest.substr(0, rest.find('/'));
  const std::string secret = rest.substr(rest.find('/') + 1, rest.rfind('/') - rest.find('/') - 1);
  const struct {
    std::string page;
    bool counts;
  } cases[] = {
      {*served, true},
      {"http://127.0.0.1:" + port + "/" + std::string(secret.size(), 'A') + "/zuvra_parked.html", false},
      {"http://127.0.0.1:" + std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1) + "/" + secret +
           "/zuvra_parked.html", false},
      {"http://localhost:" + port + "/" + secret + "/zuvra_parked.html", false},
      {"https://evil.example/" + secret + "/zuvra_parked.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    tracker([](Tracker& t) {
      t.snooze_used.clear();
      t.snoozed_until.clear();
    });
    park("youtube.com");
    step(kEditor);
    PassValues page = block_page();
    page.tab.url = c.page + "#https://youtube.com/watch?v=1";
    step(page);
    step(with_url(kVideo, "https://youtube.com/watch?v=1&zuvra5=1"));
    EXPECT_EQ(tracker([](Tracker& t) { return t.snoozed_until.contains("youtube.com"); }), c.counts);
  }
  stop_block_page_server();
}

TEST_F(AllowTest, BlockPageAnswersActOnceAndOnlyForParkedSitesOutsideFocusMode) {
  // Not parked: ignored without a word.
  step(block_page());
  step(site("youtube.com", Tier::Distraction, "Google Chrome", "?zuvra_work=1"));
  EXPECT_TRUE(reclassified_.empty());

  park("youtube.com");
  step(block_page());
  step(site("youtube.com", Tier::Distraction, "Google Chrome", "?v=1&zuvra_work=1"));
  EXPECT_EQ(reclassified_, (std::vector<std::string>{"site youtube.com work block_page"}));
  EXPECT_TRUE(log_has("Block page: user marked \"youtube.com\" as work"));
  step(block_page());
  step(site("youtube.com", Tier::Distraction, "Google Chrome", "?v=1&zuvra_work=1"));
  EXPECT_EQ(reclassified_.size(), 1u);

  // The allow: 30 minutes for 60 and for 30 (also beside a 15); the key is no longer parked.
  step(block_page());
  step(site("youtube.com", Tier::Distraction, "Google Chrome", "?zuvra_allow=15&zuvra_allow=60"));
  EXPECT_EQ(tracker([](Tracker& t) { return t.temp_allow_minutes["youtube.com"]; }), 30);
  step(kVideo);
  EXPECT_FALSE(distracted());

  // Focus mode: the page's answers are ignored.
  settings([](AppSettings& s) { s.focus_mode = true; });
  park("reddit.com");
  PassValues page = block_page();
  page.tab.url = placeholder_prefix() + "#https://reddit.com/r/all";
  step(page);
  step(site("reddit.com", Tier::Distraction, "Google Chrome", "?zuvra5=1&zuvra_allow=15"));
  EXPECT_TRUE(tracker([](Tracker& t) { return t.snooze_used.empty() && !t.temp_allows.contains("reddit.com"); }));
}

// "This is work" and "Allow" decide the pass that reads them: no off-task switch, no distraction starting, and the
// activity row of the visit stored as no distraction.
TEST_F(AllowTest, ABlockPageAnswerDecidesThePassItIsReadIn) {
  const struct {
    std::string query;
    std::optional<Tier> tier_after;  // the site's verdict from the next pass on
  } cases[] = {{"?v=1&zuvra_work=1", Tier::Work}, {"?v=1&zuvra_allow=15", Tier::Distraction}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    tracker([](Tracker& t) {
      t.marked_work.clear();
      t.temp_allows.clear();
      t.temp_allow_used.clear();
    });
    park("youtube.com");
    step(kEditor);
    step(block_page());
    shell_.clear_events();
    const size_t rows_before = rows("SELECT id FROM app_events").size();
    const PassValues answer = site("youtube.com", Tier::Distraction, "Google Chrome", c.query);
    step(answer);
    EXPECT_FALSE(distracted());
    EXPECT_FALSE(tracker([](Tracker& t) { return t.candidate_since || t.distraction_since; }));
    const std::vector<bool> emitted = distraction_events_emitted();
    EXPECT_EQ(std::count(emitted.begin(), emitted.end(), true), 0);  // never "off task", not even for a second
    for (int i = 0; i < 5; ++i) step(site("youtube.com", c.tier_after, "Google Chrome", c.query));
    EXPECT_FALSE(tracker([](Tracker& t) { return t.candidate_since || t.distraction_since; }));
    EXPECT_FALSE(log_has("Off-task switch -> \"youtube.com\""));
    const auto visit = rows("SELECT app_name, is_distraction FROM app_events ORDER BY id");
    ASSERT_EQ(visit.size(), rows_before + 1);
    EXPECT_EQ(visit.back(), "Google Chrome|0");
    step(kEditor);
  }
}

TEST_F(AllowTest, AnExpiredBlockPageSnoozeParksTheSiteAgain) {
  park("youtube.com");
  step(block_page());
  step(site("youtube.com", Tier::Distraction, "Google Chrome", "?v=1&zuvra5=1"));
  EXPECT_TRUE(log_has("Block-page snooze - 5 more min for \"youtube.com\""));
  steps(kVideo, 30);  // an event opens meanwhile
  ASSERT_EQ(distraction_rows().size(), 1u);
  const int64_t left = tracker([&](Tracker& t) { return secs_between(clock_.now_local(), t.snoozed_until["youtube.com"]); });
  step(kVideo, left - 1);
  EXPECT_FALSE(log_has("Block-page snooze expired - \"youtube.com\" re-parked, back to work tab"));
  shell_.clear_events();
  step(kVideo, 1);
  EXPECT_TRUE(log_has("Block-page snooze expired - \"youtube.com\" re-parked, back to work tab"));
  EXPECT_EQ(distraction_rows()[0].substr(distraction_rows()[0].rfind('|')), "|snooze_expired");
  EXPECT_EQ(rows("SELECT url FROM parked_urls"), (std::vector<std::string>{"https://youtube.com/watch"}));
  EXPECT_EQ(distraction_events_emitted().front(), false);
  EXPECT_TRUE(notifier_.titles.empty());  // a parked tab needs no notice
  // The block page offers no second snooze and keeps the allow.
  EXPECT_NE(read_file(block_page_file()).value_or("").find("{s:0,a:1}"), std::string::npos);

  // A snooze that ends while the site is no longer a distraction only disappears.
  tracker([&](Tracker& t) { t.snoozed_until["other.example"] = clock_.now_local(); });
  step(site("other.example", Tier::Neutral));
  EXPECT_FALSE(tracker([](Tracker& t) { return t.snoozed_until.contains("other.example"); }));
  EXPECT_EQ(log_count("Block-page snooze expired - \"youtube.com\" re-parked, back to work tab"), 1u);
}

TEST_F(AllowTest, HumanSpanWritesMinutesAndHours) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 minutes"},       {45, "0 minutes"},        {90, "1 minute"},          {119, "1 minute"},
      {120, "2 minutes"},     {3600, "1 hour"},          {3660, "1 hour 1 minute"}, {7200, "2 hours"},
      {7320, "2 hours 2 minutes"}, {7199, "1 hour 59 minutes"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(human_span(secs), text) << secs;
}

}  // namespace
}  // namespace zuvra::testing
