/*
 * Runs the commands that edit the lists of work apps and work sites through the dispatcher,
 * against a real database. A test sends JSON arguments with call(), then compares the answer, the
 * JSON text in the settings table and the settings held in memory, which have to agree. The
 * commands must be registered before the first call.
 */
#include "classify/work_lists.h"

#include "user_commands_fixture.h"

namespace zuvra::testing {
namespace {

class WorkListCommandsTest : public UserCommandsTest {
 protected:
  void SetUp() override {
    UserCommandsTest::SetUp();
    // Without this, call() fails the test and hands back a refused answer for these names.
    register_work_list_commands(commands_);
  }
  Texts work_sites() {
    return settings([](const AppSettings& s) { return s.productivity_domains; });
  }
};

TEST_F(WorkListCommandsTest, TheSettingsPanelReplacesBothListsCleaned) {
  const CommandAnswer answer = call("update_productivity_settings",
                                    {{"apps", {" ", " Editor ", "Editor"}},
                                     {"domains", {" HTTPS://Shop.TLD/x ", "www.Docs.tld", "https://", "Docs.tld"}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null());
  // Sites typed with a scheme, "www." or a path are stored as the keys they name, so that they match.
  EXPECT_EQ(stored("productivity_apps"), R"(["Editor","Editor"])");
  EXPECT_EQ(stored("productivity_domains"), R"(["shop.tld/x","docs.tld","docs.tld"])");
  EXPECT_EQ(call("get_productivity_apps").value, ordered_json({"Editor", "Editor"}));
  EXPECT_EQ(call("get_productivity_domains").value, ordered_json({"shop.tld/x", "docs.tld", "docs.tld"}));
  EXPECT_NE(log().find("Productivity settings updated via Settings panel"), std::string::npos);

  // Empty lists replace the stored ones instead of being ignored or merged.
  ASSERT_TRUE(call("update_productivity_settings", {{"apps", json::array()}, {"domains", json::array()}}).ok);
  EXPECT_EQ(stored("productivity_domains"), "[]");
  EXPECT_EQ(call("get_productivity_apps").value, ordered_json::array());
}

TEST_F(WorkListCommandsTest, AQuickAddAppendsTheHostOnceAndTellsTheClassifierWhenItDisagreed) {
  app_.state<Storage>().with([](Storage& db) {
    db.upsert_ai_classification("docs.shop.tld", "neutral", "ai", 1);
    db.upsert_ai_classification("shop.tld", "work", "ai", 1);
  });
  // Input that leaves no host is accepted but adds nothing. The log is checked before the real
  // adds below write the same words to it.
  for (const char* nothing : {"www.", "/x", "  "}) EXPECT_TRUE(call("add_work_site", {{"domain", nothing}}).ok);
  EXPECT_EQ(log().find("Quick-added"), std::string::npos);

  // Unlike the panel, a quick add keeps only the host, so port and path go.
  ASSERT_TRUE(call("add_work_site", {{"domain", "https://Docs.Shop.TLD:443/path"}}).ok);
  EXPECT_EQ(work_sites(), Texts{"docs.shop.tld"});
  ASSERT_TRUE(call("add_work_site", {{"domain", "Shop.TLD"}}).ok);
  ASSERT_TRUE(call("add_work_site", {{"domain", "https://www.shop.tld/"}}).ok);  // already there
  EXPECT_EQ(work_sites(), (Texts{"docs.shop.tld", "shop.tld"}));
  EXPECT_EQ(stored("productivity_domains"), R"(["docs.shop.tld","shop.tld"])");
  // Feedback is one row: "neutral" differs from the user's "work", whereas shop.tld was already
  // classified as work.
  EXPECT_EQ(rows("SELECT domain, ai_said, user_said FROM classification_feedback"),
            Texts{"docs.shop.tld|neutral|work"});
  EXPECT_NE(log().find("Quick-added work site: shop.tld\n"), std::string::npos);
  settings([](const AppSettings& s) { EXPECT_TRUE(s.distraction_domains.empty()); });
  EXPECT_EQ(rows("SELECT count(*) FROM corrections"), Texts{"0"});
}

TEST_F(WorkListCommandsTest, ListsThatCannotBeStoredRejectTheCall) {
  break_writes();
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"update_productivity_settings", {{"apps", {"Editor"}}, {"domains", json::array()}}},
           {"add_work_site", {{"domain", "shop.tld"}}}}) {
    const CommandAnswer answer = call(name, args);
    ASSERT_FALSE(answer.ok) << name;
    // A position of 0 means the message starts with this text; the reason after it is left open.
    EXPECT_EQ(answer.value.get<std::string>().rfind("the setting could not be saved: ", 0), 0u);
  }
  // Both lists started empty, so a refused call must not leave its entry in memory.
  settings([](const AppSettings& s) { EXPECT_TRUE(s.productivity_apps.empty() && s.productivity_domains.empty()); });
  EXPECT_EQ(log().find("Quick-added"), std::string::npos);
}

}  // namespace
}  // namespace zuvra::testing
