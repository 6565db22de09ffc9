/*
 * Checks the pieces that requests to the backend are built from, and the notices sent to the
 * phone. The first tests call plain functions for the user id in a token, the escalation level,
 * text cutting and a single HTTP call. The push tests then go through the fake backend and compare
 * the recorded requests with the log lines. The notify functions have finished when they return,
 * so no settle() is needed between a call and its checks.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "phone/push.h"
#include "phone/requests.h"
#include "phone_fixture.h"

namespace zuvra::testing {
namespace {

// The last part is fixed text, not a signature computed from the payload. The id is read without
// verifying the token, which is why the subject's form has to be checked strictly.
std::string token_with(const json& payload, bool with_signature = true) {
  std::string t = base64url_encode(R"({"alg":"HS256"})") + "." + base64url_encode(payload.dump());
  return with_signature ? t + ".c2ln" : t;
}

constexpr char kUuid[] = "5f0c6a1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(UserIdFromJwt, TakesOnlyAUuidSubjectFromThePayload) {
  struct Case {
    std::string token;
    std::optional<std::string> id;
  };
  // The whole subject must be a UUID, so one extra character is enough to refuse it. Base64
  // padding is refused as well, even around a valid payload.
  const std::vector<Case> cases = {
      {token_with({{"sub", kUuid}}), kUuid},
      {token_with({{"sub", kUuid}}, false), kUuid},  // one dot: the rest is the payload
      {token_with({{"sub", 42}}), std::nullopt},
      {token_with({{"email", "a@b.c"}}), std::nullopt},
      // Not a UUID: an unverified token must not steer the row filter.
      {token_with({{"sub", "x&user_id=neq.0"}}), std::nullopt},
      {token_with({{"sub", std::string(kUuid) + "0"}}), std::nullopt},
      {base64url_encode("{}") + "." + base64url_encode(json{{"sub", kUuid}}.dump()) + "=.sig", std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {"a.not json.b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_id_from_jwt(c.token), c.id) << c.token;
}

TEST(Escalation, ThresholdsFollowModeFocusGamingAndVerdict) {
  struct Case {
    int64_t x;
    const char* mode;
    bool focus;
    uint8_t gaming;
    bool working;
    int64_t level;
  };
  // Thresholds are inclusive: strict gives 1 at 44 and 2 at 45, balanced gives 0 at 59 and 1 at
  // 60. A mode that is not known uses the balanced limits, so "anything" reaches 2 at 180. Gaming
  // raises the level even at 0: a value of 1 gives level 1, a value of 2 gives level 2.
  const std::vector<Case> cases = {
      {0, "balanced", true, 0, false, 2},     // focus: (0, 0)
      {0, "strict", false, 0, false, 1},      {44, "strict", false, 0, false, 1},
      {45, "strict", false, 0, false, 2},     {59, "balanced", false, 0, false, 0},
      {60, "balanced", false, 0, false, 1},   {180, "anything", false, 0, false, 2},
      {359, "lenient", false, 0, true, 0},    {360, "lenient", false, 0, true, 1},
      {600, "lenient", false, 0, true, 2},    {0, "lenient", false, 1, true, 1},
      {0, "lenient", false, 2, false, 2},
  };
  for (const auto& c : cases) {
    // gaming is a uint8_t, which a stream would print as a character, so the message casts it to
    // int.
    EXPECT_EQ(escalation_level_of(c.x, c.mode, c.focus, c.gaming, c.working), c.level)
        << c.x << " " << c.mode << " focus=" << c.focus << " gaming=" << int(c.gaming) << " working=" << c.working;
  }
}

TEST(FirstChars, CutsCharactersNotBytes) {
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  // An invalid byte counts as one character and becomes U+FFFD, three bytes long. The literal is
  // split because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(first_chars("a\xFF" "b", 2), "a\xEF\xBF\xBD");
}

TEST(PhoneCall, AnUnreachableBackendIsAnAnswerWithStatusZero) {
  HttpRequest r;
  r.url = "http://127.0.0.1:1/rest/v1/remote_sessions";
  r.total_timeout = std::chrono::seconds(2);
  const PhoneCall c = call(r);
  // made is true although nothing answered: the call was attempted, and status 0 marks the lack of
  // a reply.
  EXPECT_TRUE(c.made);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.body, "");
}

// Unlike the other phone test classes, this one does not sign in, so a test can begin signed out.
class PushTest : public PhoneFixture {};

TEST_F(PushTest, EachOutcomeHasItsLogLine) {
  notify_phone_end_prompt(app);  // signed out: nothing is sent
  EXPECT_TRUE(backend.requests("POST", "/functions/v1/session-push").empty());
  EXPECT_EQ(count_in_log("phone push skipped (no live token)"), 1u);

  sign_in();
  // This request does go out; the skip is logged from the backend's answer. That is why it is the
  // first of the three requests counted below.
  notify_phone_paused(app, 15);  // no phone registered
  EXPECT_EQ(count_in_log("phone push skipped (no registered device)"), 1u);

  backend.set_phone_registered(uid(), true);
  // The new level comes first, then the previous one. Reaching 2 and falling back from 2 are both
  // told to the phone.
  notify_phone_escalation(app, 1, 0, "strict");  // 0 -> 1 is silent
  notify_phone_escalation(app, 2, 1, "strict");
  notify_phone_escalation(app, 1, 2, "strict");
  const auto sent = backend.requests("POST", "/functions/v1/session-push");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, R"({"minutes":15,"reason":"paused","type":"session-end"})");
  EXPECT_EQ(sent[1].body, R"({"escalation":2,"mode":"strict","type":"escalation"})");
  EXPECT_EQ(sent[2].json_body()["escalation"], 1);
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
  EXPECT_EQ(count_in_log("phone push sent: {\"sent\":1}"), 2u);

  notify_phone_mode_change(app, "lenient", 20);  // no session: startedAt is now
  EXPECT_EQ(backend.requests("POST", "/functions/v1/session-push").back().body,
            R"({"budgetMinutes":20,"mode":"lenient","startedAt":")" + utc(0) + R"(","type":"mode-change"})");

  backend.answer("POST", "/functions/v1/session-push", {.status = 502, .body = std::string(300, 'x')}, 1);
  notify_phone_end_prompt(app);
  // Only the first 160 characters of the body are logged. The newline in the search text proves
  // the cut, as 160 letters would also match the start of all 300.
  EXPECT_EQ(count_in_log("phone push failed (502): " + std::string(160, 'x') + "\n"), 1u);
}

TEST_F(PushTest, ARefusedTokenIsRenewedOnceAndTheNoticeSentAgain) {
  const AccountState before = sign_in();
  backend.set_phone_registered(uid(), true);
  backend.answer("POST", "/functions/v1/session-push", {.status = 401, .body = R"({"message":"JWT expired"})"}, 1);
  notify_phone_end_prompt(app);
  const auto sent = backend.requests("POST", "/functions/v1/session-push");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].header("Authorization"), sent[0].header("Authorization"));
  EXPECT_EQ(backend.requests("POST", "/auth/v1/token").size(), 1u);
  EXPECT_NE(account().access_token, before.access_token);
  // The renewed session must be in the secret store too, not just in memory, or the next run would
  // start with the old tokens.
  EXPECT_EQ(*store.read(kSessionService, kSessionAccount), stored_session_text(account()));

  // Refused again, and the refresh refused too: one renewal attempt, then the notice is dropped.
  backend.answer("POST", "/functions/v1/session-push", {.status = 401}, 0);
  backend.revoke_refresh_tokens();
  notify_phone_end_prompt(app);
  // Two requests from the first notice and one from this one. The refused renewal leaves no new
  // token, so nothing is sent again.
  EXPECT_EQ(backend.requests("POST", "/functions/v1/session-push").size(), 3u);
  EXPECT_EQ(backend.requests("POST", "/auth/v1/token").size(), 2u);
  EXPECT_EQ(count_in_log("remote session: token refresh failed: Auth("), 1u);
  EXPECT_TRUE(account().signed_in);  // a refused renewal here does not sign the user out
}

}  // namespace
}  // namespace zuvra::testing
