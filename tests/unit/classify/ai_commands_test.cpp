/*
 * Exercises the commands that list, count and clear the cached AI verdicts and that switch the AI
 * settings, by dispatching them by name. A test plants rows or settings, dispatches a command, and
 * checks the reply together with the settings record, the database row or the requests that
 * reached the fake backend. Site lookups and pushes of the sharing choice are queued as jobs, so
 * run_jobs has to be called before their effects can be expected. The scripted clock lets row ages
 * and the 30 second spacing be hit exactly.
 */
#include "classify/ai_commands.h"

#include <gtest/gtest.h>

#include "ai_fixture.h"
#include "base/files.h"
#include "base/log.h"
#include "classify/commands.h"

namespace zuvra {
namespace {

class AiCommands : public testing::AiTest {
 protected:
  void SetUp() override {
    // Wires app_ with the storage, settings and account that the commands work on, so it has to
    // finish before the first dispatch.
    AiTest::SetUp();
    register_classify_commands(commands_);
  }

  ordered_json call(const std::string& name, const json& args = json::object()) {
    const auto answer = commands_.dispatch(app_, name, args);
    EXPECT_TRUE(answer) << name;
    // EXPECT_TRUE does not stop the test, so an unknown command has to leave here before the empty
    // optional is dereferenced.
    if (!answer) return nullptr;
    EXPECT_TRUE(answer->ok) << name << ": " << answer->value.dump();
    return answer->value;
  }

  // Hands back a copy, so it must be called again after each command to see a change.
  AppSettings settings() { return app_.state<AppSettings>().with([](AppSettings& s) { return s; }); }
  std::string setting_row(const std::string& key) {
    return app_.state<Storage>().with([&](Storage& s) { return s.get_setting(key).value().value_or("<none>"); });
  }

  Dispatcher commands_;
};

// Row i is stamped now - i, so newest first puts site499 at index 499; sorted by name it would
// stand at index 444.
TEST_F(AiCommands, TheCacheListsTheNewestFiveHundredWhileTheCountSeesAll) {
  app_.state<Storage>().with([&](Storage& s) {
    // 600 rows, site0 the newest, each one second older than the one before.
    ASSERT_TRUE(s.run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
                      "INSERT INTO ai_classifications (domain, classification, timestamp, source, prompt_version) "
                      "SELECT 'site' || i || '.tld', 'work', ?1 - i, 'ai', 4 FROM n",
                      clock_.now_unix()));
  });
  const ordered_json list = call("get_ai_cache");
  // Stops the test on a short list, since indexing a const JSON array past its end is undefined.
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list[0]["domain"], "site0.tld");
  EXPECT_EQ(list[499]["domain"], "site499.tld");
  EXPECT_EQ(call("get_ai_stats"), 600);
}

// Ages are whole days: 47 hours are 169,200 seconds, which gives 1, and a row stamped two hours
// ahead shows 0. The rows come back newest first, not in the order they were written.
TEST_F(AiCommands, EachRowShowsItsKeyLabelSourceVersionAndWholeDaysOfAge) {
  cache("minute.tld", "work", PROMPT_VERSION, 60);
  cache("app:calculator", "neutral", 3, 47 * 3600);
  cache("day.tld", "distraction", PROMPT_VERSION, 86'400);
  cache("future.tld", "work", PROMPT_VERSION, -7200);
  // cache() writes 'ai' as the source, so a NULL one has to be set by hand; the listing still
  // shows it as "ai".
  app_.state<Storage>().with([](Storage& s) {
    ASSERT_TRUE(s.run("UPDATE ai_classifications SET source=NULL WHERE domain='day.tld'"));
  });
  // Comparing the dumped text pins the order of the members too.
  EXPECT_EQ(dump_json(call("get_ai_cache")),
            R"([{"domain":"future.tld","tier":"work","source":"ai","promptVersion":4,"ageDays":0},)"
            R"({"domain":"minute.tld","tier":"work","source":"ai","promptVersion":4,"ageDays":0},)"
            R"({"domain":"day.tld","tier":"distraction","source":"ai","promptVersion":4,"ageDays":1},)"
            R"({"domain":"app:calculator","tier":"neutral","source":"ai","promptVersion":3,"ageDays":1}])");
  EXPECT_EQ(call("get_ai_stats"), 4);
}

TEST_F(AiCommands, ClearingEmptiesTheCacheButKeepsTheLookupSpacing) {
  set_log_dir(dir_.path());
  cache("a.tld", "work");
  EXPECT_EQ(site("shop.tld"), Tier::Neutral);  // a lookup starts
  // The job writes the row for shop.tld, which makes two with a.tld.
  run_jobs();
  ASSERT_EQ(call("get_ai_stats"), 2);

  EXPECT_EQ(call("clear_ai_cache"), nullptr);
  EXPECT_EQ(call("get_ai_stats"), 0);
  EXPECT_EQ(call("get_ai_cache"), ordered_json::array());
  EXPECT_NE(read_file(dir_ / "zuvra.log").value_or("").find("[Zuvra] AI classification cache cleared\n"),
            std::string::npos);
  reset_log_for_tests();

  // Looked up less than 30 seconds ago: not again until the 30 seconds have passed.
  EXPECT_EQ(site("shop.tld"), Tier::Neutral);
  EXPECT_EQ(tasks_.pending(), 0u);
  clock_.advance_secs(30);
  site("shop.tld");
  EXPECT_EQ(tasks_.pending(), 1u);
}

TEST_F(AiCommands, TheSwitchesSetTheRecordAndTheirRows) {
  EXPECT_EQ(call("get_share_classifications"), false);
  EXPECT_EQ(setting_row("ai_classification"), "<none>");

  struct Case {
    const char* command;
    const char* key;
    bool (*read)(const AppSettings&);
  };
  const Case cases[] = {
      {"set_ai_classification", "ai_classification", [](const AppSettings& s) { return s.ai_classification.value(); }},
      {"set_ai_override_builtin", "ai_override_builtin", [](const AppSettings& s) { return s.ai_override_builtin; }},
      {"set_share_classifications", "share_classifications",
       [](const AppSettings& s) { return s.share_classifications; }},
  };
  for (const auto& c : cases) {
    // On, off and on again covers both directions whatever the default was, and leaves all three
    // settings on for the checks after the loop.
    for (bool enabled : {true, false, true}) {
      EXPECT_EQ(call(c.command, {{"enabled", enabled}}), nullptr);
      EXPECT_EQ(c.read(settings()), enabled) << c.command;
      EXPECT_EQ(setting_row(c.key), enabled ? "true" : "false") << c.command;
    }
  }
  EXPECT_EQ(call("get_share_classifications"), true);

  // The text "false" is not a boolean, so the command answers with an error and the setting stays
  // true.
  const auto bad = commands_.dispatch(app_, "set_ai_override_builtin", {{"enabled", "false"}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_TRUE(settings().ai_override_builtin);
}

// A write the database refuses (a full disk, damaged pages) is never answered as done.
TEST_F(AiCommands, ASwitchThatCannotBeStoredIsRejectedLoggedAndNotShown) {
  // query_only makes SQLite refuse writes on this connection while reads go on working.
  app_.state<Storage>().with([](Storage& s) { ASSERT_TRUE(s.run("PRAGMA query_only=1")); });
  ::testing::internal::CaptureStdout();
  const auto answer = commands_.dispatch(app_, "set_ai_override_builtin", {{"enabled", true}});
  // Ends the capture before the assertions, because a failing ASSERT returns early and would leave
  // stdout captured.
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->value.get<std::string>().find("the setting could not be saved"), std::string::npos)
      << answer->value.dump();
  EXPECT_FALSE(settings().ai_override_builtin);
  EXPECT_NE(log.find("] [Zuvra] Setting ai_override_builtin not saved: "), std::string::npos) << log;
}

TEST_F(AiCommands, TurningAiOffStopsLookupsButKeepsTheCache) {
  // Version 3 makes the row stale, so with AI back on the verdict is served and a refresh is
  // queued as well.
  cache("shop.tld", "distraction", 3);
  call("set_ai_classification", {{"enabled", false}});
  // site() takes the switch as an argument instead of reading the record, so the stored choice is
  // passed on by hand.
  const bool ai_on = settings().ai_classification.value_or(true);
  EXPECT_EQ(site("shop.tld", "", ai_on), std::nullopt);  // the cache is not read with AI off
  EXPECT_EQ(tasks_.pending(), 0u);
  EXPECT_EQ(call("get_ai_stats"), 1);

  call("set_ai_classification", {{"enabled", true}});
  EXPECT_EQ(site("shop.tld", "", settings().ai_classification.value_or(true)), Tier::Distraction);
  EXPECT_EQ(tasks_.pending(), 1u);
}

TEST_F(AiCommands, TheSharingChoiceIsPushedOnceAChangeWhileSignedIn) {
  const std::string user_settings = "/rest/v1/user_settings";
  call("set_share_classifications", {{"enabled", true}});
  EXPECT_TRUE(backend_.requests("POST", user_settings).empty());  // not before its job runs
  EXPECT_EQ(run_jobs(), 1u);
  EXPECT_EQ(backend_.user_settings(backend_.default_user().id)["share_classifications"], true);
  call("set_share_classifications", {{"enabled", false}});
  EXPECT_EQ(run_jobs(), 1u);
  EXPECT_EQ(backend_.user_settings(backend_.default_user().id)["share_classifications"], false);
  const auto sent = backend_.requests("POST", user_settings);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + tokens_.access_token);

  sign_out();
  call("set_share_classifications", {{"enabled", true}});
  // Zero jobs means that no push was even queued, yet the choice is still kept in the record and
  // its row.
  EXPECT_EQ(run_jobs(), 0u);
  EXPECT_EQ(backend_.requests("POST", user_settings).size(), 2u);
  EXPECT_TRUE(settings().share_classifications);
  EXPECT_EQ(setting_row("share_classifications"), "true");
}

}  // namespace
}  // namespace zuvra
