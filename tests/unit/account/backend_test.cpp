/*
 * Checks how the program finds its backend and how it reads the answers: address and key from the
 * environment, token responses into a Session or a refusal, and one HTTP exchange into a JSON
 * value or an AuthError. The first tests need no server. BackendRequestTest gives its fake backend
 * a canned reply for a path, builds a request with backend_request and passes it to curl or
 * http_request. Environment variables belong to the whole process, so the tests that read them set
 * or unset them first.
 */
#include "account/backend.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_backend.h"
#include "support/test_ports.h"

namespace zuvra {
namespace {

using testing::CannedReply;
using testing::FakeBackend;

TEST(EnvOrBuild, EnvironmentThenBuildValueWithBlankAsUnset) {
  struct Case {
    const char* env;  // nullptr: unset
    std::optional<std::string_view> build;
    std::optional<std::string> expected;
  };
  // Blankness is only a test, not a trim: the address with spaces around it comes back with them,
  // while a build value of two spaces yields nothing at all. Text that is not UTF-8 falls through
  // to the build value just as a blank does.
  const Case cases[] = {
      {"https://env.example", "https://build.example", "https://env.example"},
      {"  https://env.example ", std::nullopt, "  https://env.example "},  // used untrimmed
      {" \t ", "https://build.example", "https://build.example"},          // blank counts as unset
      {"", "https://build.example", "https://build.example"},
      {"\xff\xfe", "https://build.example", "https://build.example"},      // not UTF-8
      {nullptr, " https://build.example", " https://build.example"},
      {nullptr, "  ", std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.env) {
      // The last argument makes setenv replace the value that an earlier row left behind.
      setenv("ZUVRA_TEST_VAR", c.env, 1);
    } else {
      // Earlier rows left the variable set, so a row that means unset has to remove it.
      unsetenv("ZUVRA_TEST_VAR");
    }
    EXPECT_EQ(env_or_build("ZUVRA_TEST_VAR", c.build), c.expected) << (c.env ? c.env : "(unset)");
  }
}

TEST(BaseUrl, NoBuiltInAddressOrKey) {
  unsetenv("SUPABASE_URL");
  unsetenv("SUPABASE_ANON_KEY");
  const BackendConfig c = base_url();
  EXPECT_EQ(c.url, "");
  EXPECT_EQ(c.key, "");
  // The environment is read again at each call, so the new values show at once in spite of the
  // empty results above.
  setenv("SUPABASE_URL", "http://127.0.0.1:9", 1);
  setenv("SUPABASE_ANON_KEY", "k", 1);
  EXPECT_EQ(base_url().url, "http://127.0.0.1:9");
  EXPECT_EQ(base_url().key, "k");
}

TEST(AuthErrorText, VariantAndEscapedMessage) {
  // The text is the variant's name around the quoted message, in which quotes and backslashes are
  // escaped. Some(7) is simply part of the message.
  EXPECT_EQ(AuthError::network("curl exit Some(7)").text(), "Network(\"curl exit Some(7)\")");
  EXPECT_EQ(AuthError::auth(R"(say "no" \ here)").text(), R"(Auth("say \"no\" \\ here"))");
}

TEST(ParseSession, TokenResponsesAndRefusals) {
  struct Case {
    const char* body;
    std::optional<Session> session;
    // Compared only when session is empty; the rows that expect a session leave it blank.
    std::string refusal;
  };
  // A session needs both tokens as texts. The email is optional, and a user member of the wrong
  // shape loses it without refusing the session. For a refusal the message is sought in
  // error_description, then msg, then error, and a member that is present but not a text ends the
  // search: a null error_description hides "e" and gives the general wording. An empty msg is kept
  // as an empty message.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","user":{"email":"u@x.org"}})", Session{"a", "r", "u@x.org"}, ""},
      {R"({"access_token":"a","refresh_token":"r"})", Session{"a", "r", std::nullopt}, ""},
      {R"({"access_token":"a","refresh_token":"r","user":{"email":5}})", Session{"a", "r", std::nullopt}, ""},
      {R"({"access_token":"a","refresh_token":"r","user":"u@x.org"})", Session{"a", "r", std::nullopt}, ""},
      {R"({"access_token":"a","refresh_token":7,"error":"x"})", std::nullopt, "x"},
      {R"({"error_description":"Invalid Refresh Token","msg":"m","error":"e"})", std::nullopt, "Invalid Refresh Token"},
      {R"({"msg":"m","error":"e"})", std::nullopt, "m"},
      {R"({"error":"e"})", std::nullopt, "e"},
      {R"({"error_description":null,"error":"e"})", std::nullopt, "authentication failed"},  // first present decides
      {R"({"msg":""})", std::nullopt, ""},
      {R"({"message":"nope"})", std::nullopt, "authentication failed"},
      {R"([1,2])", std::nullopt, "authentication failed"},
      {R"(null)", std::nullopt, "authentication failed"},
  };
  for (const auto& c : cases) {
    const auto r = parse_session(json::parse(c.body));
    if (c.session) {
      ASSERT_TRUE(r.ok()) << c.body;
      EXPECT_EQ(r.value(), *c.session) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), AuthError::auth(c.refusal)) << c.body;
    }
  }
}

class BackendRequestTest : public ::testing::Test {
 protected:
  // Address and key of this test's own server, handed over directly so that the environment plays
  // no part.
  BackendConfig config() const { return {backend.url(), backend.key()}; }
  FakeBackend backend;
};

// The outcome table, through the real libcurl against a server on the loopback address.
TEST_F(BackendRequestTest, SortsEveryKindOfOutcome) {
  struct Case {
    int status;
    std::string body;
    std::optional<json> value;  // success with this value
    std::string network;        // otherwise Network with this message
  };
  // The status is judged before the body: 408, 429 and the 5xx rows are Network errors even with
  // valid JSON, and 599 with an empty body reports its status, not the body. The 400, 401 and 404
  // rows hand their JSON on as a value, so a caller has to look for an error inside a successful
  // result. An empty body is not JSON, which makes 204 an invalid response.
  const Case cases[] = {
      {200, R"({"ok":true})", json{{"ok", true}}, ""},
      {201, " [1, 2] \n", json::array({1, 2}), ""},
      {200, "null", json(nullptr), ""},
      {400, R"({"error":"invalid_grant"})", json{{"error", "invalid_grant"}}, ""},
      {401, R"({"message":"JWT expired"})", json{{"message", "JWT expired"}}, ""},
      {404, R"({"message":"x"})", json{{"message", "x"}}, ""},
      {200, "\"caf\xff\"", json("caf\xEF\xBF\xBD"), ""},  // invalid UTF-8 replaced, not refused
      {500, R"({"message":"x"})", std::nullopt, "http 500"},
      {503, R"({"message":"x"})", std::nullopt, "http 503"},
      {599, "", std::nullopt, "http 599"},
      {408, R"({"message":"x"})", std::nullopt, "http 408"},
      {429, R"({"message":"x"})", std::nullopt, "http 429"},
      {200, "<html>hi</html>", std::nullopt, "invalid response"},
      {201, "", std::nullopt, "invalid response"},
      {204, "", std::nullopt, "invalid response"},
      {200, "{\"a\":1} trailing", std::nullopt, "invalid response"},
      {200, "{\"a\":", std::nullopt, "invalid response"},
  };
  for (const auto& c : cases) {
    // Each row sets up one reply and sends one request, so no reply is left over for the next row.
    backend.answer("POST", "/rest/v1/rpc/probe", CannedReply{.status = c.status, .body = c.body}, 1);
    const auto r = curl(backend_request(config(), "POST", "/rest/v1/rpc/probe", std::nullopt, json::object()));
    const std::string label = std::to_string(c.status) + " " + c.body;
    // The row with a JSON null holds json(nullptr), which is a value and not an empty optional, so
    // it takes the success branch.
    if (c.value) {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error().text();
      EXPECT_EQ(r.value(), *c.value) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), AuthError::network(c.network)) << label;
    }
  }
}

// The number in the message is libcurl's own code: 7 for a failed connection, 52 for a server that
// sent nothing, 28 for a time limit reached.
TEST_F(BackendRequestTest, TransportFailuresCarryLibcurlsErrorNumber) {
  // A closed port: connection refused.
  const uint16_t closed = testing::closed_loopback_port();
  const auto refused = curl(backend_request({"http://127.0.0.1:" + std::to_string(closed), "k"}, "GET", "/rest/v1/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AuthError::network("curl exit Some(7)"));

  // The server closes the connection without answering.
  backend.answer("GET", "/rest/v1/user_settings", CannedReply{.drop = true}, 1);
  const auto dropped = curl(backend_request(config(), "GET", "/rest/v1/user_settings"));
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), AuthError::network("curl exit Some(52)"));

  // The answer comes after the request's time limit.
  backend.answer("GET", "/rest/v1/user_settings", CannedReply{.body = "[]", .delay = std::chrono::seconds(20)}, 1);
  HttpRequest slow = backend_request(config(), "GET", "/rest/v1/user_settings");
  // Lowered on the finished request: 200 ms against a reply held back for 20 s, so it is the limit
  // that ends the exchange.
  slow.total_timeout = std::chrono::milliseconds(200);
  const auto timed_out = curl(slow);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), AuthError::network("curl exit Some(28)"));
}

TEST_F(BackendRequestTest, AnswerBodiesAreCappedAtTheLimit) {
  HttpRequest r;
  r.url = backend.url() + "/big";
  // The limit is inclusive: a body of exactly kHttpBodyLimit bytes arrives whole. One byte more
  // fails the request, and no partial body is left in the result.
  backend.answer("GET", "/big", CannedReply{.body = std::string(kHttpBodyLimit, 'x')}, 1);
  const HttpResult at_limit = http_request(r);
  EXPECT_TRUE(at_limit.answered());
  EXPECT_EQ(at_limit.body.size(), kHttpBodyLimit);

  backend.answer("GET", "/big", CannedReply{.body = std::string(kHttpBodyLimit + 1, 'x')}, 1);
  const HttpResult over = http_request(r);
  EXPECT_FALSE(over.answered());
  EXPECT_TRUE(over.body.empty());

  // To the backend's callers a body too large is a transport failure.
  const std::string big_json = "[\"" + std::string(kHttpBodyLimit, 'x') + "\"]";
  // The brackets and quotes add four bytes to a text of the full limit, so this body is valid JSON
  // and fails for its size alone. 23 is libcurl's write error.
  backend.answer("GET", "/rest/v1/user_settings", CannedReply{.body = big_json}, 1);
  EXPECT_EQ(curl(backend_request(config(), "GET", "/rest/v1/user_settings")).error(),
            AuthError::network("curl exit Some(23)"));
}

TEST_F(BackendRequestTest, SendsKeyTokenAndCompactSortedBody) {
  const auto tokens = backend.issue_tokens(backend.default_user());
  // The members are listed out of order on purpose, so that the body compared below shows them
  // sorted by name.
  const json body = {{"response_mode", "strict"}, {"focus_mode", false}, {"updated_by", "desktop"}};
  const HttpRequest req = backend_request(config(), "POST", "/rest/v1/user_settings?on_conflict=user_id",
                                          tokens.access_token, body, {"Prefer: resolution=merge-duplicates"});
  EXPECT_EQ(req.total_timeout, kBackendRequestLimit);
  const auto r = curl(req);
  // The service answers an upsert with 201 and no body, which reads as an unusable answer.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid response");

  const auto sent = backend.requests("POST", "/rest/v1/user_settings");
  // An assertion that stops the test, since sent[0] would otherwise be read from an empty list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "on_conflict=user_id");
  EXPECT_EQ(sent[0].header("apikey"), FakeBackend::kAnonKey);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + tokens.access_token);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Prefer"), "resolution=merge-duplicates");
  EXPECT_EQ(sent[0].body, R"({"focus_mode":false,"response_mode":"strict","updated_by":"desktop"})");
  // The row was written although curl returned an error, so after an upsert "invalid response"
  // does not mean that the write was refused.
  EXPECT_EQ(backend.user_settings(backend.default_user().id)["response_mode"], "strict");

  // A GET carries no body, no content type and, without a token, no authorisation.
  const auto refused = curl(backend_request(config(), "GET", "/rest/v1/user_settings?select=response_mode&limit=1"));
  // The server refuses a request without a token, but its JSON message makes the result a success,
  // as for the 401 row of the outcome table.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value()["message"], "JWT expired");
  const auto get = backend.requests("GET", "/rest/v1/user_settings");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].param("select"), "response_mode");
  EXPECT_FALSE(get[0].has_header("Authorization"));
  EXPECT_FALSE(get[0].has_header("Content-Type"));
  EXPECT_EQ(get[0].body, "");
}

}  // namespace
}  // namespace zuvra
