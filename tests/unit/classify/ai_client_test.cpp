#include "classify/ai_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ai_fixture.h"

namespace zuvra {
namespace {

using testing::AiTest;
using testing::CannedReply;
using testing::FakeBackend;

TEST(AiAnswers, LabelAndConfidenceAreReadAsTheClassifierMeansThem) {
  struct Case {
    const char* body;
    bool with_confidence;
    std::optional<AiAnswer> expected;
  };
  const Case cases[] = {
      {R"({"classification":"Education","confidence":90})", true, AiAnswer{"work", Tier::Work, 90}},
      {R"({"classification":"WORK"})", true, AiAnswer{"work", Tier::Work, 0}},
      {R"({"classification":"Neutral","confidence":50,"reason":"x"})", true, AiAnswer{"neutral", Tier::Neutral, 50}},
      {R"({"classification":"distraction","confidence":120})", true,
       AiAnswer{"distraction", Tier::Distraction, 100}},
      {R"({"classification":"work","confidence":-5})", true, AiAnswer{"work", Tier::Work, 0}},
      {R"({"classification":"work","confidence":84.9})", true, AiAnswer{"work", Tier::Work, 84}},
      {R"({"classification":"work","confidence":"90"})", true, AiAnswer{"work", Tier::Work, 0}},
      {R"({"classification":"work","confidence":1e300})", true, AiAnswer{"work", Tier::Work, 100}},
      {R"({"classification":"work","confidence":18446744073709551615})", true, AiAnswer{"work", Tier::Work, 100}},
      {R"({"classification":"work","confidence":90})", false, AiAnswer{"work", Tier::Work, 0}},
      // Bad bytes in the answer are replaced before it is read.
      {"{\"classification\":\"neutral\",\"note\":\"caf\xE9\"}", true, AiAnswer{"neutral", Tier::Neutral, 0}},
      {R"({"classification":"unknown","confidence":99})", true, std::nullopt},
      {R"({"classification":"","confidence":99})", true, std::nullopt},
      {R"({"classification":2})", true, std::nullopt},
      {R"({"label":"work"})", true, std::nullopt},
      {R"(["work"])", true, std::nullopt},
      {"work", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_answer(c.body, c.with_confidence), c.expected) << c.body;
}

TEST(AiAnswers, TheAddressSentHasNoQueryFragmentOrCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://shop.tld/a/b?q=1#top", "https://shop.tld/a/b"},
      {"https://shop.tld/a#top?q=1", "https://shop.tld/a"},
      {"  https://shop.tld/page  ", "https://shop.tld/page"},
      {"https://shop.tld/x ?q", "https://shop.tld/x"},
      {"https://user:secret@shop.tld/a?token=1", "https://shop.tld/a"},
      {"https://user@shop.tld", "https://shop.tld"},
      {"https://a@b:c@shop.tld:8080/p", "https://shop.tld:8080/p"},
      {"user:pw@shop.tld/p", "shop.tld/p"},
      {"https://shop.tld/mail@me", "https://shop.tld/mail@me"},
      {"https://shop.tld/p?next=https://u:p@evil.tld", "https://shop.tld/p"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(address_for_classifier(in), out) << in;
}

TEST(AiAnswers, SignalsAreSentOnlyForAKeyAndAKnownVerdict) {
  struct Case {
    const char* kind;
    const char* key;
    const char* verdict;
    const char* body;  // nullptr: not sent
  };
  const Case cases[] = {
      {"site", "  Shop.TLD ", "work", R"({"key":"shop.tld","kind":"site","share":true,"verdict":"work"})"},
      {"app", "Calculator", "education", R"({"key":"calculator","kind":"app","share":true,"verdict":"education"})"},
      {"APP", "calculator", "neutral", R"({"key":"calculator","kind":"site","share":true,"verdict":"neutral"})"},
      {"", "x", "distraction", R"({"key":"x","kind":"site","share":true,"verdict":"distraction"})"},
      {"site", "   ", "work", nullptr},
      {"site", "shop.tld", "Work", nullptr},
      {"site", "shop.tld", "unknown", nullptr},
  };
  for (const auto& c : cases) {
    const auto body = signal_body(c.kind, c.key, c.verdict);
    if (c.body == nullptr) {
      EXPECT_FALSE(body) << c.key << " " << c.verdict;
    } else {
      ASSERT_TRUE(body) << c.key;
      EXPECT_EQ(dump_json(*body), c.body);
    }
  }
}

TEST(AiAnswers, TheEndpointIsTheEnvironmentsAndThePlaceholderCountsAsNone) {
  ::setenv(kAiEndpointEnv, "http://127.0.0.1:9/classify", 1);
  EXPECT_EQ(ai_endpoint(), "http://127.0.0.1:9/classify");
  EXPECT_TRUE(ai_endpoint_configured());
  ::setenv(kAiEndpointEnv, "https://YOUR_WORKER_URL.workers.dev", 1);
  EXPECT_FALSE(ai_endpoint_configured());
}

TEST(AiAnswers, TheEnvironmentMaySetOnlyHttpsOrHttpToThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"https://classify.example/v1", true},
      {"HTTPS://classify.example", true},
      {"http://127.0.0.1:8787/classify", true},
      {"http://localhost/classify", true},
      {"http://[::1]:9/", true},
      {"http://classify.example/v1", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"ftp://127.0.0.1/", false},
      {"classify.example", false},
      {"https://", false},
  };
  for (const auto& [endpoint, ok] : cases) EXPECT_EQ(ai_endpoint_acceptable(endpoint), ok) << endpoint;
  // A refused address leaves the one built in.
  ::setenv(kAiEndpointEnv, "http://classify.example/v1", 1);
  EXPECT_NE(ai_endpoint(), "http://classify.example/v1");
  ::setenv(kAiEndpointEnv, "https://classify.example/v1", 1);
  EXPECT_EQ(ai_endpoint(), "https://classify.example/v1");
}

using AiClient = AiTest;

TEST_F(AiClient, ASiteLookupSendsOneExactRequestWithTheToken) {
  backend_.set_site_answer("shop.tld", {{"classification", "Education"}, {"confidence", 84.9}});
  // A window title with bad bytes is sent with them replaced.
  const auto answer =
      worker_classify("shop.tld", " https://me:pw@shop.tld/cart?id=9#x ", "Caf\xE9 \"cart\"", tokens_.access_token);
  EXPECT_EQ(answer, (AiAnswer{"work", Tier::Work, 84}));

  const auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/classify");
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + tokens_.access_token);
  EXPECT_EQ(sent[0].body,
            "{\"domain\":\"shop.tld\",\"title\":\"Caf\xEF\xBF\xBD \\\"cart\\\"\",\"url\":\"https://shop.tld/cart\"}");
}

TEST_F(AiClient, ApplicationAndDeepRequestsCarryTheirOwnBodies) {
  backend_.set_app_answer("Calculator", {{"classification", "work"}, {"confidence", 12}});
  backend_.set_deep_answer("shop.tld", {{"classification", "distraction"}, {"confidence", 99}});
  EXPECT_EQ(worker_classify_app("  Calculator ", tokens_.access_token), (AiAnswer{"work", Tier::Work, 0}));
  EXPECT_EQ(worker_classify_deep("shop.tld", tokens_.access_token),
            (AiAnswer{"distraction", Tier::Distraction, 0}));
  const auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"app":"Calculator"})");
  EXPECT_EQ(sent[1].body, R"({"deep":true,"domain":"shop.tld"})");
  for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "Bearer " + tokens_.access_token);
}

TEST_F(AiClient, NothingIsSentWithoutATokenOrWithoutAnEndpoint) {
  const std::optional<std::string> none, empty = "";
  EXPECT_EQ(worker_classify("shop.tld", "https://shop.tld", "", none), std::nullopt);
  EXPECT_EQ(worker_classify_app("Calculator", empty), std::nullopt);
  EXPECT_EQ(worker_classify_deep("shop.tld", none), std::nullopt);

  ::setenv(kAiEndpointEnv, (backend_.url() + "/YOUR_WORKER_URL").c_str(), 1);
  EXPECT_EQ(worker_classify("shop.tld", "https://shop.tld", "", tokens_.access_token), std::nullopt);
  EXPECT_EQ(worker_classify_app("Calculator", tokens_.access_token), std::nullopt);
  EXPECT_EQ(worker_classify_deep("shop.tld", tokens_.access_token), std::nullopt);
  share_signal("site", "shop.tld", "work");
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(AiClient, AnErrorStatusOrABrokenAnswerIsNoAnswer) {
  const json work = {{"classification", "work"}, {"confidence", 99}};
  struct Case {
    const char* what;
    CannedReply reply;
  };
  const Case cases[] = {
      {"server error with a verdict", {500, work.dump()}},
      {"refused with a verdict", {403, work.dump()}},
      {"not JSON", {200, "<html>work</html>", "text/html"}},
      {"unknown label", {200, R"({"classification":"maybe"})"}},
      {"dropped connection", {.drop = true}},
  };
  for (const auto& c : cases) {
    backend_.answer("POST", FakeBackend::kClassifierPath, c.reply, 1);
    EXPECT_EQ(worker_classify("shop.tld", "", "", tokens_.access_token), std::nullopt) << c.what;
  }
  // A token the classifier does not know is refused (401).
  EXPECT_EQ(worker_classify("shop.tld", "", "", std::string("not-a-token")), std::nullopt);
  // With nothing canned the same call succeeds, so the cases above failed for their own reasons.
  EXPECT_TRUE(worker_classify("shop.tld", "", "", tokens_.access_token));
}

TEST_F(AiClient, ASignalGoesWithoutTheTokenAndItsOutcomeIsIgnored) {
  share_signal("app", " Calculator ", "work");
  backend_.answer("POST", FakeBackend::kClassifierPath, {500, "{}"}, 1);
  share_signal("site", "shop.tld", "distraction");
  share_signal("site", "shop.tld", "Work");  // not sent
  const auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"key":"calculator","kind":"app","share":true,"verdict":"work"})");
  EXPECT_EQ(sent[1].body, R"({"key":"shop.tld","kind":"site","share":true,"verdict":"distraction"})");
  for (const auto& r : sent) {
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace zuvra
