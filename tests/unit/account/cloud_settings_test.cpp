/*
 * Tests how response mode, focus mode and the sharing switch travel between the program and the
 * user's row in the cloud. A sync call takes the token from the app's account state and does its
 * sending in a task, so a test joins the tasks before it looks at the requests received. A pull
 * has taken effect when it returns, in the live settings and in the database alike. The clock is
 * scripted so that the time stamps in the bodies can be compared exactly.
 */
#include "account/cloud_settings.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "session/settings.h"

namespace zuvra {
namespace {

using testing::CannedReply;
using testing::FakeBackend;
using testing::local_time;

class CloudSettingsTest : public testing::AccountFixture {
 protected:
  // The last number is the offset from UTC in minutes: 60 appears as +01:00 in the updated_at
  // texts below.
  ScriptedClock clock_{local_time(2025, 3, 4, 10, 20, 30, 60)};
  // Members are built in the order of declaration, so this has to follow clock_.
  ClockOverride override_{clock_};
};

TEST_F(CloudSettingsTest, PushesSendTheirExactBodiesAndHeaders) {
  const AccountState s = sign_in();
  // With nothing saved yet this sends the defaults, balanced and false. The two saves further down
  // send nothing themselves: three sync calls give three requests.
  sync_settings_to_cloud(app);
  // Joining after each sync fixes the order in which the requests arrive, which lets the bodies be
  // compared by index.
  tasks.join();
  save_response_mode(app, "strict");
  save_focus_mode(app, true);
  sync_settings_to_cloud(app);
  tasks.join();
  sync_share_classifications(app, true);
  tasks.join();

  const auto sent = backend.requests("POST", "/rest/v1/user_settings");
  ASSERT_EQ(sent.size(), 3u);
  const char* bodies[] = {
      R"({"focus_mode":false,"response_mode":"balanced","updated_at":"2025-03-04T10:20:30+01:00","updated_by":"desktop"})",
      R"({"focus_mode":true,"response_mode":"strict","updated_at":"2025-03-04T10:20:30+01:00","updated_by":"desktop"})",
      R"({"share_classifications":true,"updated_at":"2025-03-04T10:20:30+01:00","updated_by":"desktop"})",
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].body, bodies[i]);
    EXPECT_EQ(sent[i].query, "on_conflict=user_id");
    EXPECT_EQ(sent[i].header("apikey"), FakeBackend::kAnonKey);
    EXPECT_EQ(sent[i].header("Authorization"), "Bearer " + *s.access_token);
    EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[i].header("Prefer"), "resolution=merge-duplicates");
  }
  // The service merged them into the user's one row.
  const json row = backend.user_settings(backend.default_user().id);
  // The last push carried only the sharing switch, so strict and true from the push before it must
  // have survived the merge.
  EXPECT_EQ(row["response_mode"], "strict");
  EXPECT_EQ(row["focus_mode"], true);
  EXPECT_EQ(row["share_classifications"], true);
  EXPECT_EQ(row["updated_by"], "desktop");
}

TEST_F(CloudSettingsTest, SignedOutSendsNothing) {
  sync_settings_to_cloud(app);
  sync_share_classifications(app, true);
  // Counts the threads started, so it shows that no task was even begun, without waiting for a
  // request that might still come.
  EXPECT_EQ(tasks.started(), 0);
  // Nor does a later sign-in send the earlier change.
  sign_in();
  tasks.join();
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(CloudSettingsTest, PushFailuresComeBackUnchanged) {
  const AccountState s = sign_in();
  // The push functions are called directly, with no task in between, so their results come back to
  // the test.
  backend.answer("POST", "/rest/v1/user_settings", {.status = 503, .body = "{}"}, 1);
  EXPECT_EQ(push_user_settings(*s.access_token, "lenient", false).error(), AuthError::network("http 503"));
  backend.answer("POST", "/rest/v1/user_settings", {.status = 401, .body = R"({"message":"JWT expired"})"}, 1);
  EXPECT_TRUE(push_share_classifications(*s.access_token, false).ok());  // any JSON answer
}

TEST_F(CloudSettingsTest, PullTable) {
  struct Case {
    const char* name;
    CannedReply reply;
    std::optional<CloudSettings> fetched;  // none: the read fails
    std::optional<AuthError> error;
    const char* mode_after;
    bool focus_after;
  };
  auto ok = [](const char* body) { return CannedReply{.body = body}; };
  // An empty array is a successful read without a value and changes nothing, whereas a row without
  // usable members reads as balanced and false and overwrites both settings. The mode is checked
  // when it is applied, not when it is fetched: "Strict" comes back as sent but leaves lenient in
  // place, while the focus value of the same row still takes effect. An object in place of the
  // array is an Auth error carrying its message if that is a text.
  const Case cases[] = {
      {"valid row", ok(R"([{"response_mode":"strict","focus_mode":false}])"), CloudSettings{"strict", false}, {},
       "strict", false},
      {"case differs", ok(R"([{"response_mode":"Strict","focus_mode":false}])"), CloudSettings{"Strict", false}, {},
       "lenient", false},
      {"nulls", ok(R"([{"response_mode":null,"focus_mode":null}])"), CloudSettings{"balanced", false}, {},
       "balanced", false},
      {"members missing", ok("[{}]"), CloudSettings{"balanced", false}, {}, "balanced", false},
      {"element not an object", ok("[42]"), CloudSettings{"balanced", false}, {}, "balanced", false},
      {"no row", ok("[]"), std::nullopt, {}, "lenient", true},
      {"message", {.status = 401, .body = R"({"code":"PGRST301","message":"JWT expired"})"}, std::nullopt,
       AuthError::auth("JWT expired"), "lenient", true},
      {"empty message", ok(R"({"message":""})"), std::nullopt, AuthError::auth(""), "lenient", true},
      {"message not a text", ok(R"({"message":5})"), std::nullopt, AuthError::auth("settings fetch failed"),
       "lenient", true},
      {"object without message", ok(R"({"response_mode":"strict"})"), std::nullopt,
       AuthError::auth("settings fetch failed"), "lenient", true},
      {"server error", {.status = 502, .body = "{}"}, std::nullopt, AuthError::network("http 502"), "lenient", true},
  };
  const AccountState s = sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from values that differ from the fallback of balanced and false, so a setting left
    // alone can be told from one that was reset.
    save_response_mode(app, "lenient");
    save_focus_mode(app, true);
    // The reply below is given without a count because it serves two requests, the fetch here and
    // the one inside the pull; clearing keeps the previous row's reply from answering them.
    backend.clear_answers();
    backend.answer("GET", "/rest/v1/user_settings", c.reply);

    const auto fetched = fetch_user_settings(*s.access_token);
    if (c.error) {
      ASSERT_FALSE(fetched.ok());
      EXPECT_EQ(fetched.error(), *c.error);
    } else {
      ASSERT_TRUE(fetched.ok());
      EXPECT_EQ(fetched.value(), c.fetched);
    }

    pull_settings_from_cloud(app, *s.access_token);
    EXPECT_EQ(settings().response_mode, c.mode_after);
    EXPECT_EQ(settings().focus_mode, c.focus_after);
    // Reads the database row, where the focus flag is kept as the text true or false, to show that
    // it agrees with the live settings.
    EXPECT_EQ(setting_row("response_mode"), c.mode_after);
    EXPECT_EQ(setting_row("focus_mode"), c.focus_after ? "true" : "false");
  }
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(backend.requests("POST", "/rest/v1/user_settings").empty());  // nothing pushed back
}

TEST_F(CloudSettingsTest, ReadIsAPlainGetWithTheToken) {
  const AccountState s = sign_in();
  backend.set_user_settings(backend.default_user().id, {{"response_mode", "lenient"}, {"focus_mode", true}});
  const auto fetched = fetch_user_settings(*s.access_token);
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched.value(), (CloudSettings{"lenient", true}));
  const auto sent = backend.requests("GET", "/rest/v1/user_settings");
  ASSERT_EQ(sent.size(), 1u);
  // The query names no user, so the token alone decides whose row comes back.
  EXPECT_EQ(sent[0].query, "select=response_mode,focus_mode&limit=1");
  EXPECT_EQ(sent[0].header("apikey"), FakeBackend::kAnonKey);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *s.access_token);
  EXPECT_FALSE(sent[0].has_header("Content-Type"));
  EXPECT_EQ(sent[0].body, "");
}

}  // namespace
}  // namespace zuvra
