// The fake backend that later tests rely on speaks each request form as the hosted service answers it.
#include "fake_backend.h"

#include <gtest/gtest.h>

#include "account/backend.h"
#include "base/time_text.h"

namespace zuvra {
namespace {

using testing::FakeBackend;

// Each test begins with the default user holding a fresh pair of tokens. Requests go through the
// program's own client, and the fake's methods are then used to look at, or change, the state on
// the server's side.
class FakeBackendTest : public ::testing::Test {
 protected:
  FakeBackendTest() : user(backend.default_user()), tokens(backend.issue_tokens(user)) {}

  // (status, body) of one request through the real client.
  std::pair<int, std::string> send(const std::string& method, const std::string& path,
                                   const std::optional<std::string>& bearer, const std::optional<json>& body = {},
                                   std::vector<std::string> extra = {}) {
    // Uses http_request and not curl, which would turn the answer into a JSON value or an error:
    // the tests need the bare status, also for answers with an empty body such as 201.
    const HttpResult r = http_request(backend_request({backend.url(), backend.key()}, method, path, bearer, body, extra));
    EXPECT_TRUE(r.answered()) << path;
    return {r.status, r.body};
  }

  // Has to stay above user and tokens, because the constructor asks it for the user and then for
  // that user's tokens.
  FakeBackend backend;
  testing::FakeUser user;
  testing::FakeTokens tokens;
};

TEST_F(FakeBackendTest, RefreshRotatesTheTokensOnce) {
  // Goes out without a bearer token: the refresh token in the body is what identifies the user.
  const auto [status, body] = send("POST", "/auth/v1/token?grant_type=refresh_token", std::nullopt,
                                   json{{"refresh_token", tokens.refresh_token}});
  EXPECT_EQ(status, 200);
  const auto s = parse_session(json::parse(body));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().email, user.email);
  EXPECT_TRUE(backend.access_token_valid(s.value().access_token));
  // A refresh token serves once. The exchange retires it, so sending the same one again gets a 400
  // whose body parse_session turns into an Auth error.
  EXPECT_FALSE(backend.refresh_token_valid(tokens.refresh_token));
  const auto [again, refusal] = send("POST", "/auth/v1/token?grant_type=refresh_token", std::nullopt,
                                     json{{"refresh_token", tokens.refresh_token}});
  EXPECT_EQ(again, 400);
  EXPECT_EQ(parse_session(json::parse(refusal)).error(),
            AuthError::auth("Invalid Refresh Token: Refresh Token Not Found"));
}

TEST_F(FakeBackendTest, KeyAndTokenAreChecked) {
  // Built by hand because send fills in the right key. The token is valid, so this 401 is due to
  // the key alone; the next request has the right key and no token.
  HttpRequest wrong_key = backend_request({backend.url(), "other-key"}, "GET", "/rest/v1/user_settings?limit=1",
                                          tokens.access_token);
  EXPECT_EQ(http_request(wrong_key).status, 401);
  EXPECT_EQ(send("GET", "/rest/v1/user_settings?limit=1", std::nullopt).first, 401);
  // Applies to tokens already issued, so the one made in the constructor is refused from here on.
  backend.expire_access_tokens();
  const auto [status, body] = send("GET", "/rest/v1/user_settings?limit=1", tokens.access_token);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(json::parse(body)["message"], "JWT expired");
}

TEST_F(FakeBackendTest, SettingsRowMailingListAndProcedures) {
  const std::string settings = "/rest/v1/user_settings?select=response_mode,focus_mode&limit=1";
  // A user without a row gets an empty array and not an error, which is the case a client must
  // read as nothing saved yet.
  EXPECT_EQ(send("GET", settings, tokens.access_token).second, "[]");
  const std::vector<std::string> merge = {"Prefer: resolution=merge-duplicates"};
  EXPECT_EQ(send("POST", "/rest/v1/user_settings?on_conflict=user_id", tokens.access_token,
                 json{{"focus_mode", true}, {"response_mode", "strict"}, {"updated_by", "desktop"}}, merge),
            std::make_pair(201, std::string()));
  EXPECT_EQ(send("POST", "/rest/v1/user_settings?on_conflict=user_id", tokens.access_token,
                 json{{"share_classifications", true}}, merge).first, 201);
  // Only the selected columns come back, so updated_by and share_classifications are missing here
  // although they were sent; the latter is looked up in the backend instead. Parsing both sides
  // keeps the order of members out of the comparison.
  EXPECT_EQ(json::parse(send("GET", settings, tokens.access_token).second),
            json::parse(R"([{"focus_mode":true,"response_mode":"strict"}])"));
  EXPECT_EQ(backend.user_settings(user.id)["share_classifications"], true);
  // Without the merge preference a second write conflicts.
  EXPECT_EQ(send("POST", "/rest/v1/user_settings", tokens.access_token, json{{"focus_mode", false}}).first, 409);

  const std::string opt_in = "/rest/v1/mailing_list?select=marketing_opt_in&limit=1";
  EXPECT_EQ(send("GET", opt_in, tokens.access_token).second, "[]");
  // The procedures answer 204 without a body, so their effect has to be read back separately. Here
  // the record call creates the entry and the set call further down changes it.
  EXPECT_EQ(send("POST", "/rest/v1/rpc/record_marketing_opt_in", tokens.access_token, json{{"p_opt_in", true}}).first,
            204);
  EXPECT_EQ(send("GET", opt_in, tokens.access_token).second, R"([{"marketing_opt_in":true}])");
  EXPECT_EQ(send("POST", "/rest/v1/rpc/set_marketing_opt_in", tokens.access_token, json{{"p_opt_in", false}}).first,
            204);
  EXPECT_EQ(backend.marketing_opt_in(user.id), false);
  // Each call adds to the user's total: 7 and then 2 make 9. A count given as a text is answered
  // with 404.
  EXPECT_EQ(send("POST", "/rest/v1/rpc/record_my_classification", tokens.access_token, json{{"p_count", 7}}).first, 204);
  EXPECT_EQ(send("POST", "/rest/v1/rpc/record_my_classification", tokens.access_token, json{{"p_count", 2}}).first, 204);
  EXPECT_EQ(backend.classification_count(user.id), 9);
  EXPECT_EQ(send("POST", "/rest/v1/rpc/record_my_classification", tokens.access_token, json{{"p_count", "x"}}).first,
            404);
}

TEST_F(FakeBackendTest, LiveSessionRowMergedOnUserIdWithUpdatedAtStamped) {
  const std::vector<std::string> merge = {"Prefer: resolution=merge-duplicates"};
  const std::string read = "/rest/v1/remote_sessions?user_id=eq." + user.id +
                           "&select=active,mode,source,updated_at,started_at,phone_drifting_since&limit=1";
  EXPECT_EQ(send("GET", read, tokens.access_token).second, "[]");
  // The path has no on_conflict, yet the row is matched by its user_id, so the second write below
  // updates it and returns 201 again.
  EXPECT_EQ(send("POST", "/rest/v1/remote_sessions", tokens.access_token,
                 json{{"user_id", user.id}, {"active", true}, {"mode", "balanced"}, {"source", "desktop"},
                      {"started_at", "2025-03-03T09:00:00Z"}}, merge).first, 201);
  // A heartbeat leaves started_at out and keeps it.
  EXPECT_EQ(send("POST", "/rest/v1/remote_sessions", tokens.access_token,
                 json{{"user_id", user.id}, {"active", true}, {"mode", "strict"}, {"source", "desktop"}}, merge).first,
            201);
  // at(0) throws on an empty array, so a missing row fails the test here and not in the
  // comparisons that follow.
  const json row = json::parse(send("GET", read, tokens.access_token).second).at(0);
  EXPECT_EQ(row["mode"], "strict");
  EXPECT_EQ(row["started_at"], "2025-03-03T09:00:00Z");
  // Selected but set by neither write, so it reads as null.
  EXPECT_EQ(row["phone_drifting_since"], nullptr);
  // Neither body held updated_at, so the value comes from the server. It depends on the time of
  // the run, and only its form is checked.
  EXPECT_TRUE(parse_rfc3339(row["updated_at"].get<std::string>())) << row;

  // Another user's row can be neither written nor read.
  const auto other = backend.add_user("other@example.com");
  // The token belongs to user while the body names other, and a write across that line gets 403.
  EXPECT_EQ(send("POST", "/rest/v1/remote_sessions", tokens.access_token, json{{"user_id", other.id}}, merge).first, 403);
  // Gives the other user a row first, so that the empty array below shows a row being withheld and
  // not the lack of one. Unlike the write, the read is not answered with an error.
  backend.phone_write_session(other.id, json{{"active", true}});
  EXPECT_EQ(send("GET", "/rest/v1/remote_sessions?user_id=eq." + other.id + "&limit=1", tokens.access_token).second,
            "[]");

  // The phone's write shows in the next read.
  backend.phone_write_session(user.id, json{{"active", false}, {"updated_at", "2025-03-03T10:00:00+00:00"}});
  // The phone's write named no source, yet the row now says iphone, and the updated_at it gave is
  // kept as it stands instead of being stamped.
  const json phone = json::parse(send("GET", read, tokens.access_token).second).at(0);
  EXPECT_EQ(phone["source"], "iphone");
  EXPECT_EQ(phone["active"], false);
  EXPECT_EQ(phone["updated_at"], "2025-03-03T10:00:00+00:00");
}

TEST_F(FakeBackendTest, PushReachesOnlyARegisteredPhone) {
  const json notice = {{"type", "session-start"}, {"mode", "balanced"}};
  EXPECT_EQ(send("POST", "/functions/v1/session-push", tokens.access_token, notice).first, 404);
  // Registration is the only difference between the two calls, and it turns the 404 into a 200.
  backend.set_phone_registered(user.id, true);
  EXPECT_EQ(send("POST", "/functions/v1/session-push", tokens.access_token, notice).first, 200);
  // Index 1 is the second call: the one answered with 404 was recorded too.
  EXPECT_EQ(backend.requests("POST", "/functions/v1/session-push").at(1).json_body(), notice);
}

}  // namespace
}  // namespace zuvra
