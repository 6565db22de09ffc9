/*
 * Pins down how a verdict is chosen for a site or an application and when the remote classifier is
 * asked. A test plants cached rows and scripted answers, asks for a verdict, runs the queued jobs,
 * and then checks the stored row, the failure count and the requests sent. The first call gives
 * what is known at that moment, and a finished lookup shows only in later calls. Attempt times and
 * failure counts live in process-wide tables that the fixture resets, while the verdicts
 * themselves live in the database. Moving the scripted clock opens the next attempt or ages a row.
 */
#include "classify/ai_verdicts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ai_fixture.h"
#include "classify/rules.h"

namespace zuvra {
namespace {

using testing::AiTest;
using testing::FakeBackend;

constexpr int64_t kDay = 86'400;

// Without a confidence the member is left out altogether, which for a site is enough to call for
// the deep pass.
json answer(const char* label, std::optional<double> confidence = std::nullopt) {
  json a = {{"classification", label}};
  if (confidence) a["confidence"] = *confidence;
  return a;
}

using AiVerdicts = AiTest;

// The cached rows contradict the expected verdicts on purpose: youtube.com is cached as work, so
// any read of the cache would show.
TEST_F(AiVerdicts, WithAiOffTheVerdictIsClassifyAndNothingElseHappens) {
  cache("youtube.com", "work");
  cache("shop.tld", "distraction");
  const SiteList work{"mine.tld"}, neutral{"news.tld"}, distraction{"localhost", "intranet"};
  const char* hosts[] = {"youtube.com", "shop.tld", "mine.tld", "news.tld", "localhost", "github.com", "chatgpt.com",
                         "", "mail.mine.tld"};
  for (const char* host : hosts) {
    EXPECT_EQ(site(host, "https://x/p", false, work, neutral, distraction),
              classify(host, "p", work, neutral, distraction))
        << host;
  }
  // With AI off the user's list wins for localhost; the next test expects Work for the same host
  // and list with AI on.
  EXPECT_EQ(site("localhost", "", false, work, neutral, distraction), Tier::Distraction);
  EXPECT_EQ(tasks_.pending(), 0u);
  // The planted row keeps its label, version and time, so it was neither refreshed nor rewritten.
  EXPECT_EQ(stored("youtube.com"), "work|4|" + std::to_string(clock_.now_unix()));
}

TEST_F(AiVerdicts, ListsAndLocalHostsDecideBeforeTheCacheWithAiOn) {
  cache("mine.tld", "distraction");
  const SiteList work{"mine.tld"}, neutral, distraction{"localhost", "intranet", "bad.tld"};
  struct Case {
    const char* host;
    std::optional<Tier> expected;
  };
  const Case cases[] = {
      {"localhost", Tier::Work},          // local first, even on the user's distraction list
      {"intranet", Tier::Work},
      {"192.168.1.20", Tier::Work},
      {"WWW.Mine.TLD.", Tier::Work},      // the user's work list beats a cached distraction
      {"bad.tld", Tier::Distraction},
      {"mail.mine.tld", Tier::Work},      // inherited from the user's work site
      {"chatgpt.com", Tier::Neutral},     // AI assistants
      {"", std::nullopt},
      {" .. ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(site(c.host, "", true, work, neutral, distraction), c.expected) << c.host;
  EXPECT_EQ(tasks_.pending(), 0u);
}

TEST_F(AiVerdicts, AnUnlistedSiteIsNeutralWhileItsVerdictIsFetchedOnceThenReusedWhileFresh) {
  backend_.set_site_answer("shop.tld", answer("work", 95));
  EXPECT_EQ(site("www.Shop.tld", "https://www.shop.tld/cart?x=1"), Tier::Neutral);
  EXPECT_EQ(site("shop.tld"), Tier::Neutral);  // the lookup is still on its way: no second one
  EXPECT_EQ(run_jobs(), 1u);
  EXPECT_EQ(site_lookups(), 1u);
  EXPECT_EQ(deep_lookups(), 0u);
  // The request carries the normalised host, and the address goes out without its query, so "?x=1"
  // never leaves the machine.
  EXPECT_EQ(bodies("url")[0], (json{{"domain", "shop.tld"}, {"title", ""}, {"url", "https://www.shop.tld/cart"}}));
  EXPECT_EQ(stored("shop.tld"), now_label("work"));

  // Fresh for 30 days: no further lookup, however often it is asked.
  for (int64_t step : {int64_t{0}, int64_t{31}, 29 * kDay}) {
    // The steps add up to 29 days and 31 seconds, still under the 30 days. The 31 second step gets
    // past the lookup spacing, so from there on only the row's freshness can hold back a lookup.
    clock_.advance_secs(step);
    EXPECT_EQ(site("shop.tld"), Tier::Work);
  }
  EXPECT_EQ(tasks_.pending(), 0u);
  EXPECT_EQ(site_lookups(), 1u);
}

// A row goes stale in two ways, by an older prompt version or by age, and each is enough alone.
// The old label is still returned at once, and the job then replaces label, version and time
// together.
TEST_F(AiVerdicts, AStaleVerdictServesWhileARefreshRewritesIt) {
  cache("old.tld", "distraction", 3);                     // an older prompt version
  cache("aged.tld", "work", PROMPT_VERSION, 31 * kDay);  // written 31 days ago
  cache("app:games", "distraction", PROMPT_VERSION, 31 * kDay);
  backend_.set_site_answer("old.tld", answer("neutral", 90));
  backend_.set_site_answer("aged.tld", answer("distraction", 99));
  // An application's answer is stored even without a confidence; the deep pass is for sites.
  backend_.set_app_answer("Games", answer("work"));

  EXPECT_EQ(site("old.tld"), Tier::Distraction);
  EXPECT_EQ(site("aged.tld"), Tier::Work);
  EXPECT_EQ(ai_app_tier(app_, "Games", true), Tier::Distraction);
  EXPECT_EQ(run_jobs(), 3u);
  EXPECT_EQ(stored("old.tld"), now_label("neutral"));
  EXPECT_EQ(stored("aged.tld"), now_label("distraction"));
  EXPECT_EQ(stored("app:games"), now_label("work"));
  EXPECT_EQ(site("old.tld"), Tier::Neutral);
  EXPECT_EQ(site("aged.tld"), Tier::Distraction);
  EXPECT_EQ(ai_app_tier(app_, "Games", true), Tier::Work);
  EXPECT_EQ(tasks_.pending(), 0u);
}

// The limit is a confidence of 85: a.tld with 85 is stored as it is, while b.tld with 84 goes to
// the deep pass, whose "distraction" replaces the first "work". When the deep pass cannot be read,
// the first answer is dropped too, and the attempt counts as one failure.
TEST_F(AiVerdicts, ALowConfidenceFirstAnswerIsSettledByTheDeepPass) {
  struct Case {
    const char* host;
    json first;
    std::optional<json> deep;  // none: the classifier's own default
    const char* stored;        // "" when nothing may be stored
    size_t deep_passes;
  };
  const json unreadable = {{"classification", "?"}};
  const Case cases[] = {
      {"a.tld", answer("work", 85), answer("distraction"), "work", 0},
      {"b.tld", answer("work", 84), answer("distraction"), "distraction", 1},
      {"c.tld", answer("distraction"), answer("neutral"), "neutral", 1},  // no confidence counts as 0
      {"d.tld", answer("work", 40.5), unreadable, "", 1},                  // a failed deep pass stores nothing
      {"e.tld", answer("neutral", 100), std::nullopt, "neutral", 0},
  };
  for (const auto& c : cases) {
    backend_.set_site_answer(c.host, c.first);
    if (c.deep) backend_.set_deep_answer(c.host, *c.deep);
    // The backend keeps the requests of the earlier cases, so only the difference belongs to this
    // one.
    const size_t deep_before = deep_lookups();
    EXPECT_EQ(site(c.host), Tier::Neutral) << c.host;
    EXPECT_EQ(run_jobs(), 1u) << c.host;
    EXPECT_EQ(deep_lookups() - deep_before, c.deep_passes) << c.host;
    if (*c.stored == '\0') {
      EXPECT_EQ(stored(c.host), "") << c.host;
      EXPECT_EQ(ai_failure_count(c.host), 1u) << c.host;
    } else {
      EXPECT_EQ(stored(c.host), now_label(c.stored)) << c.host;
      EXPECT_EQ(ai_failure_count(c.host), 0u) << c.host;
    }
  }
  // The first deep request is for b.tld, since a.tld needed none, and it carries neither title nor
  // address.
  EXPECT_EQ(bodies("deep")[0], (json{{"deep", true}, {"domain", "b.tld"}}));
}

// Both cached rows disagree with the built-in lists, so a verdict taken from the cache would fail
// here. The subdomain m.youtube.com takes the verdict of youtube.com.
TEST_F(AiVerdicts, WithTheOverrideOffBuiltInSitesKeepTheirVerdictAndAreNeverLookedUp) {
  cache("youtube.com", "work");
  cache("github.com", "distraction");
  EXPECT_EQ(site("youtube.com"), Tier::Distraction);
  EXPECT_EQ(site("m.youtube.com"), Tier::Distraction);
  EXPECT_EQ(site("github.com"), Tier::Work);
  EXPECT_EQ(site("google.com"), Tier::Neutral);
  EXPECT_EQ(tasks_.pending(), 0u);
}

TEST_F(AiVerdicts, WithTheOverrideOnTheCacheBeatsTheBuiltInLists) {
  set_override(true);
  cache("youtube.com", "work", 3);  // stale, still the verdict while it is refreshed
  cache("github.com", "distraction");
  EXPECT_EQ(site("youtube.com"), Tier::Work);
  EXPECT_EQ(tasks_.pending(), 1u);
  EXPECT_EQ(site("github.com"), Tier::Distraction);  // fresh: no lookup
  // Still the one job for youtube.com from before.
  EXPECT_EQ(tasks_.pending(), 1u);
}

// A confident answer is not enough to overturn a built-in verdict: 99 for "distraction" on
// stackoverflow.com still needs the deep pass. The two kinds differ when that pass fails:
// arxiv.org, built in as work, stores nothing and counts a failure, while youtube.com is stored as
// a distraction with no failure. A low confidence asks for the deep pass even in agreement, as
// tiktok.com does with 50.
TEST_F(AiVerdicts, WithTheOverrideOnADisagreementWithABuiltInSiteNeedsTheDeepPass) {
  set_override(true);
  struct Case {
    const char* host;
    std::optional<Tier> before;  // the built-in verdict, given while the lookup runs
    json first;
    std::optional<json> deep;
    const char* stored;  // "" when nothing is stored
    uint32_t failures;
    size_t deep_passes;
  };
  const json unreadable = {{"classification", "?"}};
  const Case cases[] = {
      // A built-in work site: an agreeing confident answer is stored at once.
      {"github.com", Tier::Work, answer("work", 99), std::nullopt, "work", 0, 0},
      // Disagreeing with it: the deep pass decides, and its failure is a failure.
      {"stackoverflow.com", Tier::Work, answer("distraction", 99), answer("neutral"), "neutral", 0, 1},
      {"arxiv.org", Tier::Work, answer("distraction", 99), unreadable, "", 1, 1},
      // Disagreeing with a built-in distraction: it stays one unless the deep pass says otherwise.
      {"youtube.com", Tier::Distraction, answer("work", 99), unreadable, "distraction", 0, 1},
      {"twitch.tv", Tier::Distraction, answer("work", 99), answer("distraction"), "distraction", 0, 1},
      {"reddit.com", Tier::Distraction, answer("work", 99), answer("work"), "work", 0, 1},
      {"tiktok.com", Tier::Distraction, answer("distraction", 50), answer("neutral"), "neutral", 0, 1},
  };
  for (const auto& c : cases) {
    backend_.set_site_answer(c.host, c.first);
    if (c.deep) backend_.set_deep_answer(c.host, *c.deep);
    const size_t deep_before = deep_lookups();
    // The built-in verdict holds while the lookup is on its way, not the provisional neutral of an
    // unlisted site.
    EXPECT_EQ(site(c.host), c.before) << c.host;
    EXPECT_EQ(run_jobs(), 1u) << c.host;
    EXPECT_EQ(deep_lookups() - deep_before, c.deep_passes) << c.host;
    EXPECT_EQ(stored(c.host), *c.stored ? now_label(c.stored) : "") << c.host;
    EXPECT_EQ(ai_failure_count(c.host), c.failures) << c.host;
  }
}

TEST_F(AiVerdicts, FailedLookupsAreSpacedAndEndTheProvisionalVerdictAtTheLimit) {
  // The body holds a readable verdict, so it is the status 503 alone that makes the lookup fail.
  backend_.answer("POST", FakeBackend::kClassifierPath, {503, R"({"classification":"work"})"});
  const std::optional<Tier> expected[] = {Tier::Neutral, Tier::Neutral, Tier::Neutral, std::nullopt, std::nullopt};
  // Each round is one attempt. The neutral verdict survives two failures and ends with the third,
  // so the round with i = 2 starts out neutral and has no verdict once its job has run.
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(site("shop.tld"), expected[i]) << i;
    EXPECT_EQ(site("shop.tld"), expected[i]) << i;  // within the 30 seconds: no second lookup
    EXPECT_EQ(run_jobs(), 1u) << i;
    EXPECT_EQ(ai_failure_count("shop.tld"), i + 1);
    clock_.advance_secs(29);
    // Read after the job has failed, so it already shows the next round's verdict: for i = 2 that
    // is expected[3], none.
    EXPECT_EQ(site("shop.tld"), expected[i < 2 ? i + 1 : 3]) << i;
    EXPECT_EQ(tasks_.pending(), 0u) << i;
    clock_.advance_secs(1);
  }
  // Attempts go on after the limit; five rounds send five requests though the verdict ended after
  // three.
  EXPECT_EQ(site_lookups(), std::size(expected));
  EXPECT_EQ(stored("shop.tld"), "");

  // The first success ends the count.
  backend_.clear_answers();
  backend_.set_site_answer("shop.tld", answer("distraction", 90));
  // The earlier failures still count here, so there is no verdict until the job started by this
  // call succeeds.
  EXPECT_EQ(site("shop.tld"), std::nullopt);
  run_jobs();
  EXPECT_EQ(ai_failure_count("shop.tld"), 0u);
  EXPECT_EQ(site("shop.tld"), Tier::Distraction);
}

TEST_F(AiVerdicts, SignedOutNothingIsSentAndEachAttemptCountsAsAFailure) {
  sign_out();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(site("shop.tld"), std::nullopt) << i;  // no provisional verdict without a token
    EXPECT_EQ(ai_app_tier(app_, "Calculator", true), std::nullopt);
    run_jobs();
    clock_.advance_secs(30);
  }
  EXPECT_TRUE(backend_.requests().empty());
  // The count grows for the site key only; applications keep none.
  EXPECT_EQ(ai_failure_count("shop.tld"), 3u);
  EXPECT_EQ(ai_failure_count("app:calculator"), 0u);

  // Signed in again, the site stays without a verdict until its first successful lookup.
  app_.state<AccountState>().with([&](AccountState& s) {
    s = AccountState{true, "user@example.com", tokens_.access_token, tokens_.refresh_token};
  });
  backend_.set_site_answer("shop.tld", answer("work", 99));
  // Signing in does not reset the three failures, so the neutral verdict does not come back by
  // itself.
  EXPECT_EQ(site("shop.tld"), std::nullopt);
  run_jobs();
  EXPECT_EQ(site("shop.tld"), Tier::Work);
}

// The block and the shared signal both follow a lookup that succeeded, and both use the normalised
// host. Every stored verdict is shared, work included, but only the distraction is blocked.
// Switching sharing off stops the signals and leaves the blocking as it was.
TEST_F(AiVerdicts, AFreshDistractionBlocksTheSiteInFocusModeAndIsSharedWhenSharingIsOn) {
  set_sharing(true);
  backend_.set_site_answer("shop.tld", answer("distraction", 95));
  backend_.set_site_answer("notes.tld", answer("work", 95));
  site("www.Shop.tld", "https://www.shop.tld/");
  site("notes.tld");
  EXPECT_EQ(run_jobs(), 2u);
  ASSERT_EQ(blocked_.size(), 1u);
  EXPECT_EQ(blocked_[0].first, "shop.tld");
  // The fixture's tracker holds session 7.
  EXPECT_EQ(blocked_[0].second, std::optional<int64_t>(7));  // the session of the request
  const auto sent = signals();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"key", "shop.tld"}, {"kind", "site"}, {"share", true}, {"verdict", "distraction"}}));
  EXPECT_EQ(sent[1]["key"], "notes.tld");

  // Sharing off: no signal; a failed lookup neither blocks nor shares.
  set_sharing(false);
  // The failing answer serves a single request, so fail.tld has to be queued before more.tld to be
  // the one that gets it.
  backend_.answer("POST", FakeBackend::kClassifierPath, {500, "{}"}, 1);  // for the first job
  site("fail.tld");
  backend_.set_site_answer("more.tld", answer("distraction", 95));
  site("more.tld");
  EXPECT_EQ(run_jobs(), 2u);
  EXPECT_EQ(blocked_.size(), 2u);
  EXPECT_EQ(signals().size(), 2u);
}

// An application has no verdict until a lookup succeeds. AI assistants are the exception: they are
// neutral at once and are not looked up. A blank name has neither a verdict nor a lookup.
TEST_F(AiVerdicts, ApplicationsAreLookedUpByNameWithoutProvisionalVerdictsOrFailureCounts) {
  set_sharing(true);
  backend_.set_app_answer("Calculator", answer("Education"));
  EXPECT_EQ(ai_app_tier(app_, "ChatGPT Desktop", true), Tier::Neutral);
  EXPECT_EQ(ai_app_tier(app_, "   ", true), std::nullopt);
  EXPECT_EQ(ai_app_tier(app_, "Calculator", false), std::nullopt);
  EXPECT_EQ(tasks_.pending(), 0u);

  // The name is sent trimmed but with its case kept, while the cache key is in lower case as well.
  // That is why "calculator" falls under the same 30 second spacing and "CALCULATOR" later finds
  // the row.
  EXPECT_EQ(ai_app_tier(app_, "  Calculator ", true), std::nullopt);
  EXPECT_EQ(ai_app_tier(app_, "calculator", true), std::nullopt);  // the same key: spaced
  EXPECT_EQ(run_jobs(), 1u);
  EXPECT_EQ(bodies("app"), (std::vector<json>{json{{"app", "Calculator"}}}));
  // The answer "Education" is turned into one of the three labels before it is stored.
  EXPECT_EQ(stored("app:calculator"), now_label("work"));
  // The signal carries the key without the "app:" prefix and tells the kind in a member of its
  // own.
  EXPECT_EQ(signals(), (std::vector<json>{{{"key", "calculator"}, {"kind", "app"}, {"share", true},
                                           {"verdict", "work"}}}));
  EXPECT_EQ(ai_app_tier(app_, "CALCULATOR", true), Tier::Work);

  // A failure changes nothing and is tried again 30 seconds later.
  backend_.set_app_answer("Broken", answer("?"));
  EXPECT_EQ(ai_app_tier(app_, "Broken", true), std::nullopt);
  run_jobs();
  EXPECT_EQ(stored("app:broken"), "");
  EXPECT_EQ(ai_failure_count("app:broken"), 0u);
  clock_.advance_secs(29);
  ai_app_tier(app_, "Broken", true);
  EXPECT_EQ(tasks_.pending(), 0u);
  clock_.advance_secs(1);
  ai_app_tier(app_, "Broken", true);
  EXPECT_EQ(tasks_.pending(), 1u);
}

TEST_F(AiVerdicts, WithoutAnEndpointCachedVerdictsStillServeAndNothingElseHappens) {
  ::setenv(kAiEndpointEnv, "https://YOUR_WORKER_URL", 1);
  cache("shop.tld", "distraction", 3);
  cache("app:calculator", "work");
  // The row has an old version, yet no refresh is queued for it, as the last check shows.
  EXPECT_EQ(site("shop.tld"), Tier::Distraction);
  EXPECT_EQ(site("other.tld"), std::nullopt);  // no provisional neutral
  EXPECT_EQ(site("youtube.com"), Tier::Distraction);
  // Application rows are not served here: the cached "work" is passed over, and even ChatGPT gets
  // no verdict, where an assistant is otherwise neutral.
  EXPECT_EQ(ai_app_tier(app_, "Calculator", true), std::nullopt);
  EXPECT_EQ(ai_app_tier(app_, "ChatGPT", true), std::nullopt);
  EXPECT_EQ(tasks_.pending(), 0u);
}

// The gap is measured in whole seconds: one nanosecond short of 30 seconds is refused, and the
// next nanosecond is let through. The refused try did not restart the wait, each key has its own,
// and an empty key is never attempted.
TEST_F(AiVerdicts, LookupsForOneKeyStartAtLeastThirtyWholeSecondsApart) {
  EXPECT_FALSE(ai_should_attempt(""));
  EXPECT_TRUE(ai_should_attempt("a.tld"));
  EXPECT_FALSE(ai_should_attempt("a.tld"));
  EXPECT_TRUE(ai_should_attempt("b.tld"));
  clock_.advance_nanos(29'999'999'999);
  EXPECT_FALSE(ai_should_attempt("a.tld"));
  clock_.advance_nanos(1);
  EXPECT_TRUE(ai_should_attempt("a.tld"));
  EXPECT_FALSE(ai_should_attempt("a.tld"));  // measured from the latest attempt
  EXPECT_TRUE(ai_should_attempt("b.tld"));
}

// Labels are matched exactly, so "Work" with a capital falls back to neutral like any unknown
// text. Application keys are trimmed and put in lower case beyond ASCII too, as "É" becoming "é"
// shows.
TEST_F(AiVerdicts, LabelsAndApplicationKeys) {
  EXPECT_EQ(label_tier("work"), Tier::Work);
  EXPECT_EQ(label_tier("distraction"), Tier::Distraction);
  EXPECT_EQ(label_tier("neutral"), Tier::Neutral);
  EXPECT_EQ(label_tier("Work"), Tier::Neutral);
  EXPECT_EQ(label_tier(""), Tier::Neutral);
  EXPECT_EQ(app_cache_key("  Calculator "), "app:calculator");
  EXPECT_EQ(app_cache_key("ÉDITEUR"), "app:éditeur");
}

}  // namespace
}  // namespace zuvra
