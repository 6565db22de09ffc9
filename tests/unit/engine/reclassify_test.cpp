/*
 * Sends the "reclassify" command, with which the user marks a site or an application as work or
 * distraction, and checks its effects. A correction goes through several places: the four lists in
 * the settings, the corrections and feedback rows, the tracker's current distraction and parked
 * keys, and the domains released from the block page. A table of cases covers how values are
 * cleaned and moved between lists; the later tests cover the running session. The last one shows
 * that the lists must be stored before anything else may change.
 */
#include "engine/reclassify.h"

#include "app/events.h"
#include "user_commands_fixture.h"

namespace zuvra::testing {
namespace {

class ReclassifyTest : public UserCommandsTest {
 protected:
  void SetUp() override {
    UserCommandsTest::SetUp();
    register_reclassify_commands(commands_);
  }

  CommandAnswer reclassify(const std::string& kind, const std::string& value, const std::string& verdict,
                           std::optional<std::string> scope = std::nullopt) {
    json args = {{"kind", kind}, {"value", value}, {"verdict", verdict}};
    // The scope is left out of the arguments altogether when none is given, so the cases can cover
    // a call without it.
    if (scope) args["scope"] = *scope;
    return call("reclassify", args);
  }

  struct Lists {
    Texts work_sites, work_apps, distraction_sites, distraction_apps;
    // Compares the lists entry by entry, so the order and the spelling of the entries count too.
    bool operator==(const Lists&) const = default;
  };
  Lists lists() {
    return settings([](const AppSettings& s) {
      return Lists{s.productivity_domains, s.productivity_apps, s.distraction_domains, s.distraction_apps};
    });
  }
  // Changes the shared settings only, not their rows, so the rows compared later were written by
  // the command itself.
  void set_lists(const Lists& l) {
    settings([&](AppSettings& s) {
      s.productivity_domains = l.work_sites;
      s.productivity_apps = l.work_apps;
      s.distraction_domains = l.distraction_sites;
      s.distraction_apps = l.distraction_apps;
    });
  }
  void cache(const std::string& key, const std::string& label) {
    app_.state<Storage>().with([&](Storage& db) { db.upsert_ai_classification(key, label, "ai", 1); });
  }
};

TEST_F(ReclassifyTest, EachCorrectionMovesItsKeyAndRecordsItself) {
  struct Case {
    const char* what;
    const char* kind;
    const char* value;
    const char* verdict;
    std::optional<std::string> scope;
    Lists before;
    std::vector<std::pair<std::string, std::string>> cached;  // AI cache: key, label
    Lists after;
    Texts feedback;    // domain|ai_said|user_said
    std::string correction;  // target|kind|as_work|source
  };
  const std::vector<Case> cases = {
      {"a page, cleaned",
       "site", "  HTTPS://WWW.Shop.TLD:8080/Docs/?utm_source=x&b=2#top ", "work", "page", {}, {},
       {{"shop.tld/docs?b=2"}, {}, {}, {}}, {}, "shop.tld/docs?b=2|site|1|panel"},
      {"the whole site without a scope",
       "site", "  HTTPS://WWW.Shop.TLD:8080/Docs/", "work", std::nullopt, {}, {},
       {{"shop.tld"}, {}, {}, {}}, {}, "shop.tld|site|1|panel"},
      {"an empty path is the site", "site", "www.shop.tld/", "distraction", "page",
       {{"www.Shop.tld", "a.tld"}, {}, {}, {}}, {},
       {{"a.tld"}, {}, {"shop.tld"}, {}}, {}, "shop.tld|site|0|panel"},
      {"both old entries go, in any spelling", "site", "Shop.TLD", "work", "site",
       {{"SHOP.tld"}, {}, {"shop.tld", "https://m.shop.tld/"}, {}}, {},
       {{"shop.tld"}, {}, {}, {}}, {}, "shop.tld|site|1|panel"},
      {"a page leaves the site entry", "site", "news.tld/a", "work", "page",
       {{}, {}, {"news.tld", "news.tld/a"}, {}}, {},
       {{"news.tld/a"}, {}, {"news.tld"}, {}}, {}, "news.tld/a|site|1|panel"},
      {"an application, trimmed; the cache is asked under its lower-cased name", "app", " Mail Tool ", "distraction",
       std::nullopt, {{}, {"mail tool", "Editor"}, {}, {}}, {{"app:mail tool", "work"}},
       {{}, {"Editor"}, {}, {"Mail Tool"}}, {"Mail Tool|work|distraction"}, "Mail Tool|app|0|panel"},
      {"neutral is work", "site", "docs.tld", "neutral", std::nullopt, {}, {{"docs.tld", "work"}},
       {{"docs.tld"}, {}, {}, {}}, {}, "docs.tld|site|1|panel"},
      {"labels compare exactly", "site", "learn.tld", "work", std::nullopt, {}, {{"learn.tld", "education"}},
       {{"learn.tld"}, {}, {}, {}}, {"learn.tld|education|work"}, "learn.tld|site|1|panel"},
      {"Distraction with a capital is work, Site an application", "Site", "Games.tld", "Distraction",
       std::nullopt, {}, {}, {{}, {"Games.tld"}, {}, {}}, {}, "Games.tld|app|1|panel"},
  };
  for (const Case& c : cases) {
    // Each case starts from its own lists and empty tables, so the rows read afterwards are its
    // own. The cache is filled only after the deletes, which would otherwise empty it again.
    set_lists(c.before);
    for (const char* table : {"corrections", "classification_feedback", "ai_classifications"}) {
      sql(std::string("DELETE FROM ") + table);
    }
    for (const auto& [key, label] : c.cached) cache(key, label);

    const CommandAnswer answer = reclassify(c.kind, c.value, c.verdict, c.scope);
    ASSERT_TRUE(answer.ok) << c.what << ": " << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null()) << c.what;
    EXPECT_EQ(lists(), c.after) << c.what;
    // The stored rows are the lists, as compact JSON.
    EXPECT_EQ(stored("productivity_domains"), dump_json(json(c.after.work_sites))) << c.what;
    EXPECT_EQ(stored("productivity_apps"), dump_json(json(c.after.work_apps))) << c.what;
    EXPECT_EQ(stored("distraction_domains"), dump_json(json(c.after.distraction_sites))) << c.what;
    EXPECT_EQ(stored("distraction_apps"), dump_json(json(c.after.distraction_apps))) << c.what;
    // Feedback is expected only when the cache held a label that differs from the verdict. "work"
    // against a neutral verdict gives none, because neutral counts as work, while "education"
    // against work gives a row.
    EXPECT_EQ(rows("SELECT domain, ai_said, user_said FROM classification_feedback"), c.feedback) << c.what;
    EXPECT_EQ(rows("SELECT target, kind, as_work, source FROM corrections"), Texts{c.correction}) << c.what;
  }
  // The log is not cleared between the cases, so lines from the first and the sixth can both be
  // looked for after the loop.
  EXPECT_NE(log().find("Reclassified \"shop.tld/docs?b=2\" as work"), std::string::npos) << log();
  EXPECT_NE(log().find("Reclassified \"Mail Tool\" as distraction"), std::string::npos);
}

// None of these values has a host left once it is cleaned; even "/x" is a path without a site. The
// command answers with success and null, and leaves no correction, log line or event behind.
TEST_F(ReclassifyTest, AValueNamingNothingChangesNothing) {
  set_lists({{"a.tld"}, {}, {}, {}});
  for (const char* value : {"", "  ", "www.", ":8080", "/x"}) {
    const CommandAnswer answer = reclassify("site", value, "work", "page");
    EXPECT_TRUE(answer.ok && answer.value.is_null()) << value;
  }
  EXPECT_TRUE(reclassify("app", " \t", "distraction").ok);
  EXPECT_EQ(lists(), (Lists{{"a.tld"}, {}, {}, {}}));
  EXPECT_EQ(rows("SELECT count(*) FROM corrections"), Texts{"0"});
  EXPECT_EQ(log().find("Reclassified"), std::string::npos);
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(ReclassifyTest, WorkForASiteNotInFrontReleasesItAndLeavesTheDistractionAlone) {
  const int64_t session = start_session_with_row();
  write_block_state(true, false);  // blocking, as in a session
  const LocalTime since = add_secs(clock_.now_local(), -20);
  tracker([&](Tracker& t) {
    // The site in front is video.tld while the correction is about news.tld, so everything that
    // describes the current distraction has to survive.
    t.current_app = "Google Chrome";
    t.current_url = "https://video.tld/watch";
    t.parked_keys = {"News.tld", "video.tld"};
    t.distraction_event_id = 5;
    t.distraction_since = since;
    t.distraction_secs = 40;
    t.distraction_source = "you";
    t.distraction_snoozed = true;
  });
  clock_.advance_secs(60);

  ASSERT_TRUE(reclassify("site", "news.tld", "work", "site").ok);
  tracker([&](Tracker& t) {
    // The parked key was written "News.tld" and is still found, so parked keys are matched without
    // regard to case.
    EXPECT_EQ(t.parked_keys, (KeySet{"video.tld"}));
    EXPECT_EQ(t.distraction_event_id, 5);
    EXPECT_EQ(t.distraction_since, since);
    EXPECT_EQ(t.distraction_secs, 40);
    EXPECT_EQ(t.distraction_source, "you");
    EXPECT_TRUE(t.distraction_snoozed);
  });
  EXPECT_EQ(released_domains(), Texts{"news.tld"});
  const auto changed = shell_.payloads(std::string(events::kDistractionChanged));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], ordered_json({{"active", false}}));
  // The session had run 300 seconds and the clock moved on by 60, which gives the 360 recorded
  // with the correction.
  EXPECT_EQ(rows("SELECT session_id, elapsed_secs FROM corrections"), Texts{std::to_string(session) + "|360"});
}

// The page in front is on m.video.tld and the correction names video.tld; the two have to count as
// the same site for the distraction to end.
TEST_F(ReclassifyTest, WorkForTheSiteInFrontEndsItsDistraction) {
  start_session_with_row();
  // The row is opened once for both rounds. In the first the tracker does not know its id, so the
  // row must stay open with both columns NULL.
  const int64_t event = app_.state<Storage>().with(
      [](Storage& db) { return db.open_distraction_event(1, "Google Chrome", "https://m.video.tld/x").value(); });
  struct Case {
    const char* what;
    bool open;
    Texts closed_row;
  };
  // The 120 seconds in the second round are the 30 already folded plus the 90 the open streak has
  // run.
  for (const Case& c : {Case{"a candidate only", false, {"NULL|NULL"}}, Case{"an open distraction", true, {"120|reclassified"}}}) {
    // The whole state is set again in each round, because the correction of the round before
    // cleared it.
    tracker([&](Tracker& t) {
      t.current_app = "Google Chrome";
      t.current_url = "https://m.video.tld/x";  // in front under its mobile host
      t.parked_keys = {"video.tld"};
      t.candidate_since = add_secs(clock_.now_local(), -100);
      t.return_since = add_secs(clock_.now_local(), -3);
      t.distraction_snoozed = true;
      t.distraction_secs = 30;
      if (c.open) {
        t.distraction_event_id = event;
        t.distraction_since = add_secs(clock_.now_local(), -90);
        t.distraction_source = "builtin";
      }
    });
    ASSERT_TRUE(reclassify("site", "video.tld", "work").ok) << c.what;
    tracker([&](Tracker& t) {
      EXPECT_TRUE(t.parked_keys.empty()) << c.what;
      EXPECT_FALSE(t.candidate_since || t.return_since || t.distraction_since || t.distraction_event_id) << c.what;
      EXPECT_EQ(t.distraction_secs, 0) << c.what;
      EXPECT_FALSE(t.distraction_snoozed) << c.what;
      EXPECT_EQ(t.distraction_source, "") << c.what;
    });
    EXPECT_EQ(rows("SELECT duration_seconds, resolved_by FROM distraction_events WHERE id=" + std::to_string(event)),
              c.closed_row)
        << c.what;
  }
}

// The names "SOLITAIRE", "Solitaire" and the parked "solitaire" differ only in case and have to
// count as one application.
TEST_F(ReclassifyTest, WorkForAnApplicationInFrontAndDistractionForASite) {
  tracker([&](Tracker& t) {
    t.current_app = "Solitaire";
    t.candidate_since = clock_.now_local();
    t.parked_keys = {"solitaire"};
  });
  ASSERT_TRUE(reclassify("app", "SOLITAIRE", "work").ok);
  tracker([&](Tracker& t) {
    EXPECT_FALSE(t.candidate_since);
    EXPECT_TRUE(t.parked_keys.empty());
  });
  EXPECT_TRUE(released_domains().empty());  // applications have no tabs

  // A distraction mark withdraws the block page's release of the site, and leaves the session alone.
  release_domain("forum.tld");
  // Events from the first correction are dropped, so the check below speaks for the distraction
  // mark alone.
  shell_.clear_events();
  ASSERT_TRUE(reclassify("site", "https://Forum.tld/", "distraction").ok);
  EXPECT_TRUE(released_domains().empty());
  EXPECT_TRUE(shell_.events().empty());
  // Without a session the corrections name none.
  EXPECT_EQ(rows("SELECT session_id, elapsed_secs, drift_secs FROM corrections"),
            (Texts{"NULL|0|0", "NULL|0|0"}));
}

TEST_F(ReclassifyTest, ListsThatCannotBeStoredRejectTheCorrectionAndLeaveTheSession) {
  set_lists({{}, {}, {"news.tld"}, {}});
  tracker([&](Tracker& t) {
    t.current_url = "https://news.tld/";
    t.candidate_since = clock_.now_local();
    t.parked_keys = {"news.tld"};
  });
  // Writing breaks only after the lists and the tracker are set up, so the command is the first to
  // run into it.
  break_writes();
  const CommandAnswer answer = reclassify("site", "news.tld", "work");
  EXPECT_FALSE(answer.ok);
  // Only the fixed beginning of the message is compared, since the reason after the colon comes
  // from the failed write.
  EXPECT_NE(answer.value.get<std::string>().find("the setting could not be saved: "), std::string::npos)
      << answer.value.dump();
  // The shared lists keep their old content, so memory does not run ahead of what the database
  // holds.
  EXPECT_EQ(lists(), (Lists{{}, {}, {"news.tld"}, {}}));
  // The candidate and the parked key stay: a rejected correction must not excuse the site for the
  // running session either.
  tracker([&](Tracker& t) {
    EXPECT_TRUE(t.candidate_since);
    EXPECT_EQ(t.parked_keys, KeySet{"news.tld"});
  });
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(released_domains().empty());
}

}  // namespace
}  // namespace zuvra::testing
