/*
 * Checks how a session is renewed with its refresh token, and how it ends. A renewal posts the
 * token to the backend, and the answer decides whether the account in memory and the stored
 * session are replaced, kept or cleared; these two must agree afterwards. An answer counts only
 * while the account is still the one the renewal started from, which the tests force by holding
 * the backend's reply. The last tests cover signing out, where a running tracker session has to
 * end before the tokens go. refresh_session_on_launch() is finished when it returns, whereas
 * start_token_refresh() needs tasks.join().
 */
#include "account/refresh.h"

#include <gtest/gtest.h>

#include <thread>

#include "account/commands.h"
#include "account_fixture.h"

namespace zuvra {
namespace {

using testing::CannedReply;
using testing::FakeBackend;

class RefreshTest : public testing::AccountFixture {
 protected:
  // Counts from the start of the test, as clearing the canned answers does not clear the recorded
  // requests. The table tests therefore compare with a count taken just before the renewal.
  size_t token_requests() { return backend.requests("POST", "/auth/v1/token").size(); }
  std::vector<ordered_json> auth_changes() { return shell.payloads("auth-changed"); }
};

TEST_F(RefreshTest, RequestCarriesTheRefreshTokenAndNoAuthorisation) {
  const AccountState s = sign_in();
  const auto r = refresh(*s.refresh_token);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().email, "user@example.com");
  const auto sent = backend.requests("POST", "/auth/v1/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "grant_type=refresh_token");
  EXPECT_EQ(sent[0].body, R"({"refresh_token":")" + *s.refresh_token + R"("})");
  EXPECT_EQ(sent[0].header("apikey"), FakeBackend::kAnonKey);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  // The service takes a refresh token once.
  EXPECT_EQ(refresh(*s.refresh_token).error(),
            AuthError::auth("Invalid Refresh Token: Refresh Token Not Found"));
}

TEST_F(RefreshTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::optional<CannedReply> reply;  // none: the service answers
    bool stays_signed_in;
    bool tokens_renewed;
    std::optional<std::string> email_after;
    // The key the program sends. Any value other than the default is turned away by the fake
    // backend itself, without a canned reply.
    const char* key = FakeBackend::kAnonKey;
  };
  auto keeps = [](const char* name, CannedReply reply) {
    return Case{name, std::move(reply), true, false, "old@x.org"};
  };
  auto ends = [](const char* name, CannedReply reply) { return Case{name, std::move(reply), false, false, {}}; };
  // The status alone does not decide. A 400 ends the session when its body speaks of the refresh
  // token, be it through "error", "error_code" or only "msg", while a 400 with "validation_failed"
  // keeps it, and so do 401 and 403.
  const Case cases[] = {
      {"accepted", std::nullopt, true, true, "user@example.com"},
      {"accepted without user", CannedReply{.body = R"({"access_token":"a2","refresh_token":"r2"})"}, true, true,
       "old@x.org"},
      // The service's refusals of the refresh token itself end the session.
      ends("invalid grant", {.status = 400, .body = R"({"error":"invalid_grant","error_description":"revoked"})"}),
      ends("token not found", {.status = 400, .body = R"({"code":400,"error_code":"refresh_token_not_found",)"
                                                      R"("msg":"Invalid Refresh Token: Refresh Token Not Found"})"}),
      ends("session expired",
           {.status = 400, .body = R"({"code":400,"error_code":"session_expired","msg":"Session Expired"})"}),
      ends("already used", {.status = 400, .body = R"({"msg":"Invalid Refresh Token: Already Used"})"}),
      // Anything else without tokens says nothing about the refresh token: the session stays.
      {"wrong key at the gateway", std::nullopt, true, false, "old@x.org", "rotated-key"},
      keeps("gateway 401", {.status = 401, .body = R"({"message":"Invalid API key","hint":"Double check"})"}),
      keeps("forbidden", {.status = 403, .body = R"({"msg":"forbidden"})"}),
      keeps("no route", {.status = 404, .body = R"({"message":"no Route matched with those values"})"}),
      keeps("other 400", {.status = 400, .body = R"({"code":400,"error_code":"validation_failed","msg":"bad"})"}),
      keeps("no tokens in a 200", {.body = R"({"access_token":"a2"})"}),
      keeps("server error", {.status = 503, .body = R"({"error_description":"down"})"}),
      keeps("throttled", {.status = 429, .body = "{}"}),
      keeps("not JSON", {.body = "<html>"}),
      keeps("dropped", {.drop = true}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.clear_events();
    backend.clear_answers();
    // Set anew for each case, since the environment lasts for the whole process and "rotated-key"
    // would otherwise reach the cases after it.
    setenv("SUPABASE_ANON_KEY", c.key, 1);
    // Each case needs fresh tokens: an earlier one may have used up its refresh token or cleared
    // the account.
    AccountState before = sign_in();
    before.email = "old@x.org";
    set_account(before);
    // Memory and store start out equal, so the comparison at the end of the loop shows whether
    // both were treated alike.
    save_session(store, before);
    if (c.reply) backend.answer("POST", "/auth/v1/token", *c.reply);
    const size_t sent_before = token_requests();

    start_token_refresh(app);
    tasks.join();

    // Exactly one more request, also after a 503 or a dropped connection: a renewal does not retry
    // by itself.
    EXPECT_EQ(token_requests(), sent_before + 1);
    const AccountState after = account();
    if (!c.stays_signed_in) {
      EXPECT_EQ(after, AccountState{});
      EXPECT_EQ(load_session(store), std::nullopt);
      EXPECT_EQ(auth_changes(), std::vector<ordered_json>{ordered_json::parse(R"({"signedIn":false})")});
      continue;
    }
    EXPECT_TRUE(auth_changes().empty());
    EXPECT_TRUE(after.signed_in);
    EXPECT_EQ(after.email, c.email_after);
    if (c.tokens_renewed) {
      EXPECT_NE(after.refresh_token, before.refresh_token);
      EXPECT_NE(after.access_token, before.access_token);
    } else {
      // Compares the complete state, so a kept session has lost neither its tokens nor its
      // address.
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(load_session(store), after);
  }
  // The log is not cleared between cases, so this counts over the whole table. Stepping on by one
  // character after each hit keeps the search from finding the same line again.
  const std::string log = log_text();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("Refresh failed - signed out (login next launch)", at)) != std::string::npos; ++at) {
    ++lines;
  }
  // One line for each of the four cases built with ends(). A fifth would mean that a case which
  // keeps the session reported a sign-out.
  EXPECT_EQ(lines, 4u);
}

TEST_F(RefreshTest, AcceptedRefreshPullsTheAccountsModes) {
  const AccountState s = sign_in();
  backend.set_user_settings(backend.default_user().id, {{"response_mode", "strict"}, {"focus_mode", true}});
  // Renews first and then reads the account's settings, all before it returns, so no join is
  // needed.
  refresh_session_on_launch(app);
  EXPECT_EQ(settings().response_mode, "strict");
  EXPECT_TRUE(settings().focus_mode);
  EXPECT_EQ(setting_row("response_mode"), "strict");
  EXPECT_EQ(setting_row("focus_mode"), "true");
  // The read went out with the renewed access token.
  const auto reads = backend.requests("GET", "/rest/v1/user_settings");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].header("Authorization"), "Bearer " + *account().access_token);
  EXPECT_NE(account().access_token, s.access_token);
}

TEST_F(RefreshTest, NobodySignedInMeansNoRequest) {
  refresh_session_on_launch(app);
  // A stored session without a refresh token is no sign-in either.
  set_account(AccountState{true, "e", "a", std::nullopt});
  refresh_session_on_launch(app);
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(RefreshTest, TwoRenewalsWithOneRefreshTokenSendOneRequest) {
  const AccountState s = sign_in();
  // Keeps the first renewal waiting for its answer, so that the second one starts while it is
  // under way.
  backend.hold("POST", "/auth/v1/token");
  std::thread first([&] { refresh_session(app, s); });
  // The first thread's request has to be at the backend before the second thread starts, or it
  // would be open which of them sends.
  ASSERT_EQ(backend.wait_for("POST", "/auth/v1/token", 1), 1u);
  std::thread second([&] { refresh_session(app, s); });
  // Released any earlier, the first renewal might finish before the second had begun, and no
  // waiting would have been tested.
  ASSERT_TRUE(testing::eventually([] { return token_renewals_waiting() == 1; }));
  backend.release();
  first.join();
  second.join();

  // The backend takes a refresh token once. A second request with the same one would be refused,
  // and that refusal would end the session just renewed.
  EXPECT_EQ(token_requests(), 1u);
  const AccountState after = account();
  EXPECT_TRUE(after.signed_in);
  EXPECT_NE(after.refresh_token, s.refresh_token);
  EXPECT_TRUE(backend.refresh_token_valid(*after.refresh_token));
  EXPECT_EQ(load_session(store), after);
  EXPECT_TRUE(auth_changes().empty());

  // A renewal that waited reports the tokens the other one installed, so a caller can go on with them.
  const RenewalResult late = renew_tokens(app, s, true);
  // The state passed in still has the old tokens. That they differ from the account's present ones
  // is enough to report the newer state without a request.
  EXPECT_EQ(late.outcome, Renewal::AlreadyRenewed);
  EXPECT_EQ(late.state, after);
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(RefreshTest, ALateAnswerNeverActsOnANewerAccountState) {
  struct Case {
    const char* name;
    std::optional<CannedReply> reply;
    bool sign_in_again;  // else sign out while the request is under way
    const char* log_line;
  };
  // Both kinds of answer meet both kinds of change. A null log line means that the log is not
  // checked for that case.
  const Case cases[] = {
      {"renewed after sign-out", std::nullopt, false, "Session refresh landed after sign-out - discarded"},
      {"renewed after a new sign-in", std::nullopt, true, "Session refresh landed after a newer sign-in - discarded"},
      {"refused after a new sign-in", CannedReply{.status = 400, .body = R"({"error_description":"revoked"})"}, true,
       nullptr},
      {"refused after sign-out", CannedReply{.status = 400, .body = R"({"error_description":"revoked"})"}, false,
       nullptr},
  };
  // A different user, so the newer account shares neither address nor tokens with the one being
  // renewed.
  const testing::FakeUser other = backend.add_user("other@example.com");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.clear_events();
    backend.clear_answers();
    if (c.reply) backend.answer("POST", "/auth/v1/token", *c.reply);
    const AccountState started = sign_in();
    backend.hold("POST", "/auth/v1/token");
    const size_t sent = token_requests();
    std::thread renewal([&] { refresh_session_on_launch(app); });
    // Requests add up over the cases, hence sent + 1. Once it has arrived, the renewal has already
    // picked its tokens, and the change below comes too late for it to notice beforehand.
    ASSERT_EQ(backend.wait_for("POST", "/auth/v1/token", sent + 1), sent + 1);

    std::optional<AccountState> newer;
    if (c.sign_in_again) {
      newer = sign_in(other);
    } else {
      // Returns while the backend still holds the answer. If signing out waited for the renewal,
      // release() below would never be reached.
      sign_out(app);
    }
    backend.release();
    renewal.join();

    // Whatever the answer was, the account is what the user made of it meanwhile: the newer
    // sign-in, or empty after the sign-out.
    EXPECT_EQ(account(), newer.value_or(AccountState{}));
    EXPECT_EQ(load_session(store), newer);
    // No event even for the refusals, because the refused token no longer belongs to the current
    // account.
    EXPECT_TRUE(auth_changes().empty());
    if (c.log_line) {
      EXPECT_NE(log_text().find(c.log_line), std::string::npos);
    }
    EXPECT_NE(account().refresh_token, started.refresh_token);
  }
}

TEST_F(RefreshTest, SignOutEndsARunningSessionThenForgetsTheAccount) {
  struct Case {
    TrackerPhase phase;
    bool paused;
    bool ends_session;
  };
  const Case cases[] = {
      {TrackerPhase::Idle, false, false},
      {TrackerPhase::Active, false, true},
      {TrackerPhase::Active, true, true},
      {TrackerPhase::OnBreak, false, true},
  };
  Dispatcher commands;
  register_account_commands(commands);
  // The engine ends the session while the account is still there (its final publish needs the token). The flag
  // outlives the loop: the last sign-out below still finds the hook.
  bool signed_in_while_ending = false;
  engine.do_end_session = [&](App&, std::string_view reason) {
    ended_by.emplace_back(reason);
    signed_in_while_ending = account().signed_in;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase) * 10 + c.paused);
    ended_by.clear();
    signed_in_while_ending = false;
    sign_in();
    // The hook above only takes notes and leaves the tracker as it is, so each case sets its phase
    // afresh.
    app.state<Tracker>().with([&](Tracker& t) {
      t.phase = c.phase;
      t.paused = c.paused;
    });

    const auto answer = commands.dispatch(app, "sign_out", json::object());
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, nullptr);

    EXPECT_EQ(ended_by, c.ends_session ? std::vector<std::string>{"sign-out"} : std::vector<std::string>{});
    // True only if the hook ran and found the account still signed in. Clearing the tokens before
    // ending the session would fail here.
    EXPECT_EQ(signed_in_while_ending, c.ends_session);
    EXPECT_EQ(account(), AccountState{});
    EXPECT_EQ(load_session(store), std::nullopt);
  }
  // Signing out again is harmless; no event is ever emitted.
  sign_out(app);
  EXPECT_EQ(account(), AccountState{});
  EXPECT_TRUE(shell.events().empty());
  size_t lines = 0;
  const std::string log = log_text();
  for (size_t at = 0; (at = log.find("Signed out - session cleared", at)) != std::string::npos; ++at) ++lines;
  // Four from the table and one from the repeated call, so the line is logged even when nobody was
  // signed in.
  EXPECT_EQ(lines, 5u);
}

TEST_F(RefreshTest, ARefusedRefreshEndsTheRunningSessionWhileItsTokensAreThere) {
  bool signed_in_while_ending = false;
  engine.do_end_session = [&](App& a, std::string_view reason) {
    ended_by.emplace_back(reason);
    signed_in_while_ending = account().signed_in;
    // Unlike the hook of the test before, this one really ends the tracker's session, which is
    // what brings the phase back to Idle.
    a.state<Tracker>().with([&](Tracker& t) { t.end_session(reason); });
  };
  sign_in();
  app.state<Tracker>().with([](Tracker& t) { t.start_session("Code", 1, std::nullopt, "Code"); });
  backend.answer("POST", "/auth/v1/token",
                 {.status = 400, .body = R"({"error":"invalid_grant","error_description":"revoked"})"});
  refresh_session_on_launch(app);
  // A refused refresh gives the engine the same reason as a sign-out by the user. What differs is
  // the event checked below, which a sign-out by the user does not send.
  EXPECT_EQ(ended_by, std::vector<std::string>{"sign-out"});
  EXPECT_TRUE(signed_in_while_ending);
  EXPECT_EQ(app.state<Tracker>().with([](Tracker& t) { return t.phase; }), TrackerPhase::Idle);
  EXPECT_EQ(account(), AccountState{});
  EXPECT_EQ(auth_changes(), std::vector<ordered_json>{ordered_json::parse(R"({"signedIn":false})")});
}

TEST_F(RefreshTest, SignOutWithoutAnEngineStillSignsOut) {
  testing::RecordingShell bare_shell;
  // An app of its own with settings, tracker, account and secret store, but with no engine
  // provided.
  App bare{bare_shell};
  register_session_states(bare, std::move(Storage::open(dir / "other.db")).value(), AppSettings::defaults());
  bare.manage<AccountState>(kAccountLockName, AccountState{true, "e", "a", "r"});
  bare.provide<SecretStore>(store);
  save_session(store, AccountState{true, "e", "a", "r"});
  // With the phase left at Idle there would be no session to end, and the missing engine would not
  // matter.
  bare.state<Tracker>().with([](Tracker& t) { t.phase = TrackerPhase::Active; });
  sign_out(bare);
  EXPECT_EQ(bare.state<AccountState>().with([](AccountState& s) { return s; }), AccountState{});
  EXPECT_EQ(load_session(store), std::nullopt);
}

}  // namespace
}  // namespace zuvra
