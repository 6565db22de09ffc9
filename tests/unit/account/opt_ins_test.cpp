/*
 * Checks how the marketing choice, the marketing prompt flag and the classification count travel
 * between the account commands, the local settings table and the backend's REST interface. The
 * tests dispatch commands by name, as the app's front end would, and then look at what the fake
 * backend received and stored. Reading the choice is answered directly, but writes and count
 * reports go out on background tasks, so tasks.join() has to come before the backend is inspected.
 */
#include "account/opt_ins.h"

#include <gtest/gtest.h>

#include "account/commands.h"
#include "account_fixture.h"
#include "session/settings.h"

namespace zuvra {
namespace {

using testing::CannedReply;
using testing::FakeBackend;

class OptInsTest : public testing::AccountFixture {
 protected:
  OptInsTest() { register_account_commands(commands); }

  // Throws instead of asserting, because a gtest ASSERT cannot be used in a function that returns
  // a value; gtest turns the exception into a failure of the running test. An unknown command
  // gives no answer at all, while a refused one gives an answer with the reason in its value.
  ordered_json invoke(const char* name, json args = json::object()) {
    const auto answer = commands.dispatch(app, name, args);
    if (!answer) throw std::runtime_error("no such command");
    if (!answer->ok) throw std::runtime_error(answer->value.dump());
    return answer->value;
  }

  Dispatcher commands;
};

TEST_F(OptInsTest, MarketingOptInReadTable) {
  struct Case {
    const char* name;
    std::optional<CannedReply> reply;  // none: the service answers from its table
    bool expected;
  };
  // Only an array whose row holds the boolean true reads as true. The string "true", a bare object
  // and every kind of failure read as false, and none of them surfaces as an error of the command.
  const Case cases[] = {
      {"stored true", std::nullopt, true},
      {"no row", CannedReply{.body = "[]"}, false},
      {"null", CannedReply{.body = R"([{"marketing_opt_in":null}])"}, false},
      {"not a boolean", CannedReply{.body = R"([{"marketing_opt_in":"true"}])"}, false},
      {"false", CannedReply{.body = R"([{"marketing_opt_in":false}])"}, false},
      {"an object", CannedReply{.body = R"({"marketing_opt_in":true})"}, false},
      {"refused", CannedReply{.status = 401, .body = R"({"message":"JWT expired"})"}, false},
      {"server error", CannedReply{.status = 500, .body = "{}"}, false},
      {"dropped", CannedReply{.drop = true}, false},
  };
  const AccountState s = sign_in();
  // The backend's own table says true throughout, so a false below can only come from that case's
  // canned reply.
  backend.set_marketing_opt_in(backend.default_user().id, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the previous case's reply; the requests recorded so far stay and are counted
    // after the loop.
    backend.clear_answers();
    if (c.reply) backend.answer("GET", "/rest/v1/mailing_list", *c.reply);
    EXPECT_EQ(invoke("get_marketing_opt_in"), c.expected);
  }
  const auto sent = backend.requests("GET", "/rest/v1/mailing_list");
  // One request per case, so neither the 401, the 500 nor the dropped connection made the command
  // try again.
  ASSERT_EQ(sent.size(), std::size(cases));
  // The query names no user. It is the bearer token checked below that tells the backend whose row
  // is meant.
  EXPECT_EQ(sent[0].query, "select=marketing_opt_in&limit=1");
  EXPECT_EQ(sent[0].header("apikey"), FakeBackend::kAnonKey);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *s.access_token);
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(OptInsTest, ProcedureCallsCarryTheChoice) {
  const AccountState s = sign_in();
  const std::string user = backend.default_user().id;
  // The command answers null and leaves the POST to a task. The two calls carry opposite values,
  // so a procedure that was mixed up with the other, or a fixed value, would show in the table.
  EXPECT_EQ(invoke("record_marketing_opt_in", {{"optIn", false}}), nullptr);
  tasks.join();
  EXPECT_EQ(backend.marketing_opt_in(user), false);
  EXPECT_EQ(invoke("set_marketing_opt_in", {{"optIn", true}}), nullptr);
  tasks.join();
  EXPECT_EQ(backend.marketing_opt_in(user), true);
  EXPECT_EQ(invoke("get_marketing_opt_in"), true);

  const std::pair<const char*, const char*> expected[] = {
      {"/rest/v1/rpc/record_marketing_opt_in", R"({"p_opt_in":false})"},
      {"/rest/v1/rpc/set_marketing_opt_in", R"({"p_opt_in":true})"},
  };
  for (const auto& [path, body] : expected) {
    SCOPED_TRACE(path);
    const auto sent = backend.requests("POST", path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, body);
    EXPECT_EQ(sent[0].query, "");
    EXPECT_EQ(sent[0].header("apikey"), FakeBackend::kAnonKey);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *s.access_token);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
  // The procedures answer 204 without a body: that is done.
  EXPECT_TRUE(call_optin_rpc(*s.access_token, "set_marketing_opt_in", true).ok());
  // A 200 with the body "null" counts as done just like the empty 204. The final 1 makes the
  // backend use this reply once.
  backend.answer("POST", "/rest/v1/rpc/set_marketing_opt_in", {.body = "null"}, 1);
  EXPECT_TRUE(call_optin_rpc(*s.access_token, "set_marketing_opt_in", true).ok());
}

TEST_F(OptInsTest, SignedOutTheChoicesStayLocal) {
  const std::string user = backend.default_user().id;
  // Set to the opposite of what is chosen below, so the last check can tell the backend's value
  // from the local choice.
  backend.set_marketing_opt_in(user, false);
  EXPECT_EQ(invoke("get_marketing_opt_in"), false);
  invoke("set_marketing_opt_in", {{"optIn", true}});
  invoke("record_marketing_opt_in", {{"optIn", true}});
  invoke("ack_marketing_prompt");
  // Not even a task was begun, so nothing is left over that could go out after a later sign-in.
  EXPECT_EQ(tasks.started(), 0);
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(setting_row("marketing_prompt_shown"), "1");
  // After the next sign-in the backend's own value shows.
  sign_in();
  EXPECT_EQ(invoke("get_marketing_opt_in"), false);
}

TEST_F(OptInsTest, PromptShownOnlyForExactlyOne) {
  struct Case {
    std::optional<const char*> stored;
    bool shown;
  };
  // The comparison is exact, without trimming: "1 " fails. An absent row and an empty string are
  // separate cases, which is why the absent one deletes the row.
  const Case cases[] = {{std::nullopt, false}, {"1", true}, {"true", false}, {"1 ", false}, {"", false}, {"0", false}};
  for (const auto& c : cases) {
    app.state<Storage>().with([&](Storage& db) {
      if (c.stored) {
        (void)db.set_setting(kMarketingPromptShownKey, *c.stored);
      } else {
        (void)db.run("DELETE FROM settings WHERE key = ?1", std::string(kMarketingPromptShownKey));
      }
      EXPECT_EQ(marketing_prompt_shown(db), c.shown) << c.stored.value_or("(absent)");
    });
  }
  // The loop ended with "0" stored, so the command has to overwrite an existing row and not just
  // add one.
  invoke("ack_marketing_prompt");
  EXPECT_TRUE(app.state<Storage>().with([](Storage& db) { return marketing_prompt_shown(db); }));
}

TEST_F(OptInsTest, ClassificationCountReport) {
  const AccountState s = sign_in();
  const std::string user = backend.default_user().id;
  // A count of zero succeeds without a request. The report further down treats it alike: of 7 and
  // 0, only the 7 reaches the backend.
  EXPECT_TRUE(record_classification_count(*s.access_token, 0).ok());
  EXPECT_TRUE(backend.requests().empty());

  report_classification_count(app, 7);
  report_classification_count(app, 0);
  tasks.join();
  const auto sent = backend.requests("POST", "/rest/v1/rpc/record_my_classification");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"p_count":7})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *s.access_token);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(backend.classification_count(user), 7);

  // Without a token the count is dropped.
  set_account(AccountState{});
  report_classification_count(app, 5);
  tasks.join();
  // Still one request and a total of 7: the 5 was neither sent nor added later.
  EXPECT_EQ(backend.requests("POST", "/rest/v1/rpc/record_my_classification").size(), 1u);
  EXPECT_EQ(backend.classification_count(user), 7);
}

TEST_F(OptInsTest, GetAccountEchoesTheAiSwitches) {
  // Comparing the dumped text also pins the order of the keys. Here the switches have their
  // defaults; below both are flipped, so an answer that ignored the saved values would fail.
  EXPECT_EQ(invoke("get_account").dump(),
            R"({"signedIn":false,"email":null,"aiClassification":true,"aiOverrideBuiltin":false})");
  sign_in();
  save_ai_classification(app, false);
  save_ai_override_builtin(app, true);
  EXPECT_EQ(invoke("get_account").dump(),
            R"({"signedIn":true,"email":"user@example.com","aiClassification":false,"aiOverrideBuiltin":true})");
}

}  // namespace
}  // namespace zuvra
