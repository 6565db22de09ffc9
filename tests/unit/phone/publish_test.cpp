/*
 * Checks what publish(), heartbeat() and publish_inner() send to the backend and what they leave
 * behind. A publish upserts the user's row and, unless suppressed, sends the phone a notice; a
 * failure goes to the pending queue. Several tests delay the first answer so that a later change
 * overtakes it, then check that the later state wins. Publishes run on other threads, so settle()
 * has to come before the row, the notices or the log are read.
 */
#include <gtest/gtest.h>

#include <thread>

#include "account/refresh.h"
#include "phone/requests.h"
#include "phone_fixture.h"

namespace zuvra::testing {
namespace {

class PublishTest : public PhoneFixture {
 protected:
  // A publish without a live token is queued instead of sent, so each test starts signed in.
  PublishTest() {
    sign_in();
    backend.set_phone_registered(uid(), true);
  }
};

TEST_F(PublishTest, ASessionStartPublishesTheRowAndTellsThePhone) {
  start_here(300);
  publish(app, true, "balanced", 15, false);
  settle();

  const auto sent = upserts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Prefer"), "resolution=merge-duplicates");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The upsert body is an array holding one row, with its keys in alphabetical order. No earlier
  // session time and no configured ask time give the default of 2700 s.
  EXPECT_EQ(sent[0].body, "[{\"active\":true,\"ask_after_secs\":2700,\"budget_minutes\":15,\"end_prompt_at\":null,"
                          "\"escalation\":0,\"mode\":\"balanced\",\"source\":\"desktop\",\"started_at\":\"" +
                              utc(-300) + "\",\"user_id\":\"" + uid() + "\"}]");
  EXPECT_EQ(row()["active"], true);
  // The clock stands at 10:00:00 and the session began 300 s earlier, hence 09:55:00.
  EXPECT_EQ(row()["started_at"], "2026-12-17T09:55:00+00:00");

  const auto pushed = backend.requests("POST", "/functions/v1/session-push");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].json_body(), (json{{"budgetMinutes", 15}, {"mode", "balanced"},
                                         {"startedAt", "2026-12-17T09:55:00+00:00"}, {"type", "session-start"}}));
  EXPECT_EQ(count_in_log("remote session published: active=true"), 1u);
}

TEST_F(PublishTest, AnActiveRowCarriesTheAskTimeAndPromptAnInactiveOneNothing) {
  struct Case {
    std::optional<uint32_t> end_ask_mins;
    int64_t prior;
    int64_t ask;
  };
  // A configured ask time wins over the prior time: 30 minutes gives 1800 s even with 10000 s
  // behind. Without one, the expected values fit three quarters of the prior time held between
  // 1200 and 7200 s: 3600 gives 2700, 10000 gives 7500 and is cut to 7200, 1599 gives 1199 and is
  // raised to 1200. A prior time of 0 takes the default, 2700.
  const std::vector<Case> cases = {{30, 10000, 1800}, {std::nullopt, 0, 2700}, {std::nullopt, 3600, 2700},
                                   {std::nullopt, 10000, 7200}, {std::nullopt, 1599, 1200}};
  start_here();
  tracker([&](Tracker& t) { t.end_prompt_at = clock_.now_local(); });
  for (const auto& c : cases) {
    app.state<AppSettings>().with([&](AppSettings& s) {
      s.end_ask_mins = c.end_ask_mins;
      s.response_mode = "strict";
    });
    SESSION_PRIOR_SECS = c.prior;
    const json v = live_session_values(app, {.active = true, .mode = "strict", .budget_minutes = 5});
    EXPECT_EQ(v["ask_after_secs"], c.ask) << c.prior;
    EXPECT_EQ(v["escalation"], 1);  // strict: at least 1
    EXPECT_EQ(v["end_prompt_at"], utc(0));
  }
  // The tracker still has a live session with an open prompt here, so the nulls come from active
  // being false and not from missing data.
  const json off = live_session_values(app, {.active = false, .mode = "strict", .budget_minutes = 5});
  EXPECT_EQ(off["ask_after_secs"], nullptr);
  EXPECT_EQ(off["end_prompt_at"], nullptr);
  EXPECT_EQ(off["escalation"], 0);
  EXPECT_EQ(off["started_at"], nullptr);
  // The key is left out, not set to null. The upsert merges into the existing row, so an absent
  // key keeps the stored start while a null would erase it.
  const json beat = live_session_values(app, {.active = true, .mode = "strict", .include_start = false});
  EXPECT_FALSE(beat.contains("started_at"));
}

TEST_F(PublishTest, AHeartbeatRefreshesTheRowWithoutItsStartOrANotice) {
  start_here(300);
  publish(app, true, "balanced", 15, false);
  settle();
  const json first = row();

  clock_.advance_secs(61);
  heartbeat(app, "balanced", 15);
  settle();
  EXPECT_FALSE(upserts().back().json_body()[0].contains("started_at"));
  EXPECT_EQ(row()["started_at"], first["started_at"]);
  EXPECT_NE(row()["updated_at"], first["updated_at"]);
  EXPECT_EQ(notices(), std::vector<std::string>{"session-start"});

  // Paused or ended: a heartbeat sends nothing.
  tracker([](Tracker& t) { t.pause(); });
  heartbeat(app, "balanced", 15);
  tracker([](Tracker& t) { t.end_session("manual"); });
  heartbeat(app, "balanced", 15);
  settle();
  // The start and the first heartbeat make two; the calls after the pause and after the end add
  // none.
  EXPECT_EQ(upserts().size(), 2u);
}

TEST_F(PublishTest, AHeartbeatThatLandsAfterTheEndIsFollowedByTheEnd) {
  start_here();
  // With pass_through the backend still handles the request normally, only 300 ms late.
  backend.answer("POST", "/rest/v1/remote_sessions",
                 {.delay = std::chrono::milliseconds(300), .pass_through = true}, 1);
  heartbeat(app, "balanced", 15);
  // The heartbeat must have reached the backend before the session ends; otherwise it could see
  // the ended session and send nothing, and the race would not be tested.
  ASSERT_EQ(backend.wait_for("POST", "/rest/v1/remote_sessions", 1), 1u);
  tracker([](Tracker& t) { t.end_session("manual"); });
  settle();
  // The test never publishes the end itself. The second upsert comes from the heartbeat, which
  // finds the session over once its own request has landed, and it sends no notice.
  EXPECT_EQ(upserts().size(), 2u);
  EXPECT_EQ(row()["active"], false);
  EXPECT_EQ(row()["started_at"], nullptr);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(count_in_log("heartbeat landed after the session ended - re-publishing the end"), 1u);
}

TEST_F(PublishTest, ARefusedTokenIsRenewedOnceThenTheRowIsSentAgain) {
  // Copied before the publish, because the renewal replaces the token in the account.
  const AccountState before = account();
  backend.answer("POST", "/rest/v1/remote_sessions", {.status = 401, .body = R"({"message":"JWT expired"})"}, 1);
  publish(app, false, "balanced", 15, true);
  settle();
  const auto sent = upserts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *before.access_token);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + *account().access_token);
  EXPECT_NE(account().access_token, before.access_token);
  EXPECT_EQ(backend.requests("POST", "/auth/v1/token").size(), 1u);
  EXPECT_EQ(row()["active"], false);
  EXPECT_FALSE(pending_publish());

  // A second 401 after the renewal counts as the answer: queued, and no third try.
  backend.answer("POST", "/rest/v1/remote_sessions", {.status = 401, .body = "{}"}, 2);
  publish(app, false, "balanced", 15, true);
  settle();
  // Two requests from the first publish and two from this one: the original and a single resend
  // with the renewed token.
  EXPECT_EQ(upserts().size(), 4u);
  EXPECT_EQ(count_in_log("remote session publish failed (401), queued for retry: {}"), 1u);
  ASSERT_TRUE(pending_publish());

  // Without a refresh token there is nothing to renew with.
  set_account({true, std::nullopt, account().access_token, std::nullopt});
  backend.answer("POST", "/rest/v1/remote_sessions", {.status = 401}, 1);
  publish(app, false, "balanced", 15, true);
  settle();
  EXPECT_EQ(count_in_log("remote session: 401 and no refresh token"), 1u);
  // With no way to renew, the 401 is reported as a missing live token, and the publish is still
  // queued.
  EXPECT_EQ(count_in_log("remote session publish skipped (no live token), queued for retry"), 1u);
}

TEST_F(PublishTest, TwoPublishesAnsweredInTheOppositeOrderLeaveTheLaterState) {
  start_here();
  // The first request is answered (and stored) only after a while; the second would be answered at once.
  backend.answer("POST", "/rest/v1/remote_sessions",
                 {.delay = std::chrono::milliseconds(400), .pass_through = true}, 1);
  publish(app, true, "balanced", 15, true);
  publish(app, false, "balanced", 15, true);
  settle();
  EXPECT_EQ(row()["active"], false);
  EXPECT_EQ(row()["started_at"], nullptr);
}

TEST_F(PublishTest, ASlowEarlierSuccessNeverClearsALaterQueuedFailure) {
  start_here();
  backend.answer("POST", "/rest/v1/remote_sessions",
                 {.delay = std::chrono::milliseconds(400), .pass_through = true}, 1);
  // Canned answers are used up in order: the start gets the slow success, the end gets the 503. A
  // success that emptied the queue without checking whose entry it holds would lose the end.
  backend.answer("POST", "/rest/v1/remote_sessions", {.status = 503, .body = "down"}, 1);
  publish(app, true, "balanced", 15, true);
  publish(app, false, "balanced", 15, true);  // the end fails and must stay queued
  settle();
  const auto held = pending_publish();
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->active);
  EXPECT_NE(setting_row("remote_session_pending").value_or(""), "");
}

// Suppression must belong to the single call. If concurrent publishes shared it, a quiet start
// could swallow the notice of an end, or a start's own notice could slip out. Starts are all quiet
// and ends all loud, so the notice type shows which thread it came from.
TEST_F(PublishTest, HoldingBackOnePublishsNoticeNeverSilencesAnother) {
  start_here();
  constexpr int kEach = 4;
  std::thread quiet([&] {
    for (int i = 0; i < kEach; ++i) publish(app, true, "balanced", 15, true);
  });
  std::thread loud([&] {
    for (int i = 0; i < kEach; ++i) publish(app, false, "balanced", 15, false);
  });
  quiet.join();
  loud.join();
  settle();
  EXPECT_EQ(notices(), std::vector<std::string>(kEach, "session-end"));
}

TEST_F(PublishTest, TheCloseOutWaitsForTheEndAndItsNotice) {
  start_here();
  tracker([](Tracker& t) { t.end_session("quit"); });
  // There is deliberately no settle() after this call: the checks below hold only if
  // publish_inner() itself waits for both requests.
  publish_inner(app, {.active = false, .mode = "balanced", .budget_minutes = 15, .time_limit_secs = 3});
  // Nothing left to wait for: the row and the notice are there when the call returns.
  EXPECT_EQ(row()["active"], false);
  EXPECT_EQ(notices(), std::vector<std::string>{"session-end"});
}

TEST_F(PublishTest, SignOutReturnsAtOnceAndTheEndStillGoesOutWithTheOldToken) {
  const std::string old_token = *account().access_token;
  start_here();
  // Sign-out ends the running session through this hook. The publish is asked for inside it, while
  // the old token is still in the account.
  engine.do_end_session = [](App& a, std::string_view reason) {
    a.state<Tracker>().with([&](Tracker& t) { t.end_session(reason); });
    publish(a, false, "balanced", 15, false);
  };
  // A slow backend: sign-out does not wait for it; the end goes out all the same, with the token it was asked
  // for under.
  backend.answer("POST", "/rest/v1/remote_sessions", {.delay = std::chrono::seconds(3), .pass_through = true}, 1);
  sign_out(app);
  EXPECT_FALSE(account().signed_in);
  EXPECT_FALSE(load_session(store));
  // A zero wait only asks whether publishes are still running. The 3 s delay keeps this one open,
  // which shows that sign_out() did not wait.
  EXPECT_FALSE(wait_for_publishes(std::chrono::milliseconds(0)));  // still on its way
  settle();
  ASSERT_EQ(upserts().size(), 1u);
  EXPECT_EQ(upserts()[0].header("Authorization"), "Bearer " + old_token);
  EXPECT_EQ(row()["active"], false);
  EXPECT_FALSE(pending_publish());
  EXPECT_EQ(notices(), std::vector<std::string>{"session-end"});
  // Checked again after the publish has finished, since its late completion must not bring the
  // account back.
  EXPECT_FALSE(account().signed_in);
}

}  // namespace
}  // namespace zuvra::testing
