/*
 * Checks how settings travel between rows of text in the database and the AppSettings record in
 * memory. One group of tests stores raw text and compares what load_settings decodes from it,
 * alone or over a base record. Table tests feed clock texts, quiet hours and distraction budgets
 * straight to the code that computes them. The last group registers the shared states in an App,
 * calls the save functions and checks both the record and the stored row. Registration has to come
 * first, since those functions work on the states through that App.
 */
#include "session/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/shared_states.h"
#include "app/app.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::local_time;

class SettingsTest : public ::testing::Test {
 protected:
  Storage open_db() {
    auto opened = Storage::open(dir_ / "zuvra.db");
    // Throws because the ASSERT macros return without a value and so cannot be used in a function
    // that returns one. The test framework reports the exception as a failure of the test.
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(opened).value();
  }
  testing::TempDir dir_;
};

TEST_F(SettingsTest, AnEmptyTableLoadsTheDefaults) {
  Storage db = open_db();
  const AppSettings s = load_settings(db);
  EXPECT_EQ(s, AppSettings::defaults());
  EXPECT_EQ(s.arm_minutes, 5u);
  EXPECT_EQ(s.break_minutes, 0u);
  EXPECT_EQ(s.response_mode, "balanced");
  EXPECT_EQ(s.quiet_start, "20:00");
  EXPECT_EQ(s.quiet_end, "08:00");
  EXPECT_EQ(s.ai_classification, std::nullopt);
  EXPECT_EQ(s.end_ask_mins, std::nullopt);
  EXPECT_TRUE(s.productivity_apps.empty());
}

TEST_F(SettingsTest, EachStoredTextDecodesAsTheTableSays) {
  struct Case {
    std::string key, text;
    std::function<void(AppSettings&)> expect;  // applied to the defaults: what the load must give
  };
  // Expects the defaults unchanged. That covers text that is refused, and also text that decodes
  // to the default itself, such as "0" for break_minutes.
  auto keep = [](AppSettings&) {};
  // The rules differ by key. An arm_minutes out of range is pulled in, 0 to 1 and 61 to 60, while
  // a typical_session_mins of 0 or 2000 is dropped. Spaces around the number are accepted for
  // end_ask_mins but not for arm_minutes. A break_minutes of 0 stays 0, yet 10 is raised to 15.
  // For ai_classification the text "yes" gives false, not "no choice". The value 4294967296 is one
  // more than 32 bits can hold, so it leaves end_ask_mins unset.
  const std::vector<Case> cases = {
      {"arm_minutes", "10", [](AppSettings& s) { s.arm_minutes = 10; }},
      {"arm_minutes", "0", [](AppSettings& s) { s.arm_minutes = 1; }},
      {"arm_minutes", "61", [](AppSettings& s) { s.arm_minutes = 60; }},
      {"arm_minutes", "+7", [](AppSettings& s) { s.arm_minutes = 7; }},
      {"arm_minutes", " 5", keep},
      {"arm_minutes", "-1", keep},
      {"arm_minutes", "99999999999999999999", keep},
      {"productivity_apps", R"(["Xcode","Terminal"])",
       [](AppSettings& s) { s.productivity_apps = {"Xcode", "Terminal"}; }},
      {"distraction_domains", "[]", keep},
      {"search_domains", R"(["a",1])", keep},
      {"distraction_apps", R"({"a":"b"})", keep},
      {"productivity_domains", "not json", keep},
      {"onboarding_complete", "true", [](AppSettings& s) { s.onboarding_complete = true; }},
      {"focus_mode", "TRUE", keep},
      {"share_classifications", "true", [](AppSettings& s) { s.share_classifications = true; }},
      {"ai_classification", "true", [](AppSettings& s) { s.ai_classification = true; }},
      {"ai_classification", "yes", [](AppSettings& s) { s.ai_classification = false; }},
      {"ai_override_builtin", "true", [](AppSettings& s) { s.ai_override_builtin = true; }},
      {"auto_end_learned", "", [](AppSettings& s) { s.auto_end_learned = false; }},
      {"end_ask_mins", " 7 ", [](AppSettings& s) { s.end_ask_mins = 7; }},
      {"end_ask_mins", "3", [](AppSettings& s) { s.end_ask_mins = 5; }},
      {"end_stop_mins", "600", [](AppSettings& s) { s.end_stop_mins = 480; }},
      {"end_stop_mins", "0", keep},
      {"end_ask_mins", "", keep},
      {"end_ask_mins", "4294967296", keep},
      {"break_minutes", "10", [](AppSettings& s) { s.break_minutes = 15; }},
      {"break_minutes", "16", [](AppSettings& s) { s.break_minutes = 16; }},
      {"break_minutes", "0", keep},
      {"break_minutes", "500", [](AppSettings& s) { s.break_minutes = 240; }},
      {"break_minutes", "30 ", keep},
      {"response_mode", "strict", [](AppSettings& s) { s.response_mode = "strict"; }},
      {"response_mode", "Strict", keep},
      {"response_mode", "lenient ", keep},
      {"off_until", "2025-03-03T10:00:00+01:00", [](AppSettings& s) { s.off_until = "2025-03-03T10:00:00+01:00"; }},
      {"off_until", "tomorrow", keep},
      {"quiet_start", " 9:5", [](AppSettings& s) { s.quiet_start = " 9:5"; }},  // kept as stored
      {"quiet_end", "24:00", keep},
      {"quiet_hours_enabled", "true", [](AppSettings& s) { s.quiet_hours_enabled = true; }},
      {"typical_session_mins", "45", [](AppSettings& s) { s.typical_session_mins = 45; }},
      {"typical_session_mins", "0", keep},
      {"typical_session_mins", "2000", keep},
      {"typical_session_mins", " 45", keep},
  };
  Storage db = open_db();
  for (const Case& c : cases) {
    // Clears the table so that the row under test is the only one the load can see.
    ASSERT_TRUE(db.run("DELETE FROM settings").ok());
    ASSERT_TRUE(db.set_setting(c.key, c.text).ok());
    AppSettings expected;
    c.expect(expected);
    // Compares whole records, so a row that also disturbed some other field would fail here.
    EXPECT_EQ(load_settings(db), expected) << c.key << " = '" << c.text << "'";
  }
}

TEST_F(SettingsTest, RowsApplyOverTheBase) {
  Storage db = open_db();
  AppSettings base;
  base.end_ask_mins = 30;
  base.arm_minutes = 9;
  base.distraction_domains = {"reddit.com"};
  ASSERT_TRUE(db.set_setting("end_ask_mins", "soon").ok());  // an undecodable override means "learned"
  ASSERT_TRUE(db.set_setting("arm_minutes", "soon").ok());   // other keys keep what they had
  // An empty list is a value like any other: it replaces the base's list and does not fall back to
  // it.
  ASSERT_TRUE(db.set_setting("distraction_domains", "[]").ok());
  const AppSettings s = load_settings(db, base);
  EXPECT_EQ(s.end_ask_mins, std::nullopt);
  EXPECT_EQ(s.arm_minutes, 9u);
  EXPECT_TRUE(s.distraction_domains.empty());
}

TEST(ParseHhmm, Table) {
  // The result is minutes since midnight, so "8:5" is 8 * 60 + 5 = 485, and an empty pair of
  // braces means the text is refused. Each part may have spaces around it or a plus sign, and "-0"
  // passes because its value is still 0, while "-1" is out of range. Exactly two parts are needed,
  // so "7" and "07:30:00" both fail.
  const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
      {"8:5", 485},     {" 09 : 30 ", 570}, {"00:00", 0},       {"23:59", 1439}, {"+7:+05", 425},
      {"24:00", {}},    {"07:60", {}},      {"7", {}},          {"07:30:00", {}}, {"-1:00", {}},
      {":30", {}},      {"07:", {}},        {"a7:00", {}},      {"", {}},         {"99999999999:00", {}},
      {"-0:-0", 0},
  };
  for (const auto& [text, minute] : cases) EXPECT_EQ(parse_hhmm(text), minute) << "'" << text << "'";
}

TEST(QuietHours, WindowsAcrossAndWithinADay) {
  struct Case {
    bool enabled;
    std::string start, end;
    int hour, minute;
    bool quiet;
  };
  // The start minute is inside the window and the end minute is outside it. A start later than the
  // end runs over midnight: for 21:00 to 07:00 the bounds are minutes 1260 and 420, so 23:30
  // (1410) and 06:59 (419) are quiet and 07:00 is not. Equal bounds make an empty window, even
  // when written differently as "9:00" and "09:00". A bound that does not parse means no quiet
  // hours.
  const std::vector<Case> cases = {
      {true, "21:00", "07:00", 23, 30, true},  {true, "21:00", "07:00", 6, 59, true},
      {true, "21:00", "07:00", 7, 0, false},   {true, "21:00", "07:00", 20, 59, false},
      {true, "21:00", "07:00", 21, 0, true},   {true, "09:00", "17:00", 9, 0, true},
      {true, "09:00", "17:00", 17, 0, false},  {true, "09:00", "17:00", 8, 59, false},
      {true, "09:00", "09:00", 9, 0, false},   {true, "9:00", "09:00", 12, 0, false},
      {false, "21:00", "07:00", 23, 30, false}, {true, "bad", "07:00", 1, 0, false},
  };
  for (const Case& c : cases) {
    AppSettings s;
    s.quiet_hours_enabled = c.enabled;
    s.quiet_start = c.start;
    s.quiet_end = c.end;
    // The local hour counts, whatever the offset; seconds are ignored.
    EXPECT_EQ(s.in_quiet_hours(local_time(2025, 3, 3, c.hour, c.minute, 59, -300)), c.quiet)
        << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
  }
}

TEST(Budget, ByModeFocusAndGamingLevel) {
  struct Case {
    std::string mode;
    bool focus;
    std::vector<uint64_t> by_level;  // levels 0, 1, 2, 3
  };
  // Without focus, lenient gives 10 minutes, balanced 7 and strict 1, and an unknown mode counts
  // as balanced. Level 3 brings each of these down to 1, and focus does the same for lenient at
  // every level.
  const std::vector<Case> cases = {
      {"lenient", true, {1, 1, 1, 1}},     {"lenient", false, {10, 10, 10, 1}},
      {"balanced", false, {7, 7, 7, 1}},   {"strict", false, {1, 1, 1, 1}},
      {"anything", false, {7, 7, 7, 1}},
  };
  for (const Case& c : cases) {
    for (uint8_t level = 0; level < 4; ++level) {
      EXPECT_EQ(distraction_budget_minutes(c.mode, c.focus, level), c.by_level[level])
          << c.mode << (c.focus ? " focus" : "") << " level " << int(level);
    }
  }
}

class SharedSettingsTest : public SettingsTest {
 protected:
  // The database moves into the App's states here, so the tests reach it through app_ from then
  // on.
  void SetUp() override { register_session_states(app_, open_db(), AppSettings::defaults()); }
  // Returns a copy, so the caller can compare it after the access to the shared state has ended.
  AppSettings record() { return app_.state<AppSettings>().with([](AppSettings& s) { return s; }); }
  // Gives nullopt when the key has no row, which differs from a row holding an empty text.
  std::optional<std::string> row(const std::string& key) {
    return app_.state<Storage>().with([&](Storage& db) { return db.get_setting(key).value(); });
  }
  // Declared before app_, which is built with a reference to it, so that it is constructed first
  // and destroyed last.
  testing::RecordingShell shell_;
  App app_{shell_};
};

TEST_F(SharedSettingsTest, ModeAndBudgetReadsTheSharedStates) {
  save_response_mode(app_, "lenient");
  app_.state<Tracker>().with([](Tracker& t) { t.gaming_level = 3; });
  // Lenient alone would allow 10 minutes; gaming level 3 cuts that to 1.
  EXPECT_EQ(mode_and_budget(app_), std::make_pair(std::string("lenient"), uint64_t{1}));
  app_.state<Tracker>().with([](Tracker& t) { t.gaming_level = 2; });
  save_response_mode(app_, "balanced");
  EXPECT_EQ(mode_and_budget(app_), std::make_pair(std::string("balanced"), uint64_t{7}));
  save_focus_mode(app_, true);
  save_response_mode(app_, "strange");
  // Focus wins over the 7 minutes an unknown mode would get, and the mode's name comes back just
  // as it was saved.
  EXPECT_EQ(mode_and_budget(app_), std::make_pair(std::string("strange"), uint64_t{1}));
}

TEST_F(SharedSettingsTest, EverySetterChangesTheRecordAndItsRow) {
  struct Case {
    std::string key;
    std::function<void()> set;
    std::string text;
  };
  // The text is the exact row each setter must leave. Clearing end_stop_mins writes an empty text
  // and does not delete the row; the load reads that as no override. In the list of apps, the
  // quotes are escaped for JSON while the accented letter stays as UTF-8.
  const std::vector<Case> cases = {
      {"arm_minutes", [&] { save_arm_minutes(app_, 10); }, "10"},
      {"productivity_apps", [&] { save_productivity_apps(app_, {"Xcode", "Caf\xC3\xA9 \"Pro\""}); },
       R"(["Xcode","Café \"Pro\""])"},
      {"productivity_domains", [&] { save_productivity_domains(app_, {"github.com/org"}); }, R"(["github.com/org"])"},
      {"search_domains", [&] { save_search_domains(app_, {"google.com"}); }, R"(["google.com"])"},
      {"distraction_domains", [&] { save_distraction_domains(app_, {}); }, "[]"},
      {"distraction_apps", [&] { save_distraction_apps(app_, {"Steam"}); }, R"(["Steam"])"},
      {"onboarding_complete", [&] { save_onboarding_complete(app_, true); }, "true"},
      {"end_ask_mins", [&] { save_end_ask_mins(app_, 45); }, "45"},
      {"end_stop_mins", [&] { save_end_stop_mins(app_, std::nullopt); }, ""},
      {"focus_mode", [&] { save_focus_mode(app_, true); }, "true"},
      {"ai_override_builtin", [&] { save_ai_override_builtin(app_, false); }, "false"},
      {"break_minutes", [&] { save_break_minutes(app_, 45); }, "45"},
      {"response_mode", [&] { save_response_mode(app_, "strict"); }, "strict"},
      {"ai_classification", [&] { save_ai_classification(app_, false); }, "false"},
      {"off_until", [&] { save_off_until(app_, "2025-03-03T10:05:07+01:00"); }, "2025-03-03T10:05:07+01:00"},
      {"quiet_hours_enabled", [&] { save_quiet_hours_enabled(app_, true); }, "true"},
      {"quiet_start", [&] { save_quiet_start(app_, "9:5"); }, "9:5"},
      {"quiet_end", [&] { save_quiet_end(app_, "17:30"); }, "17:30"},
      {"share_classifications", [&] { save_share_classifications(app_, true); }, "true"},
      {"typical_session_mins", [&] { save_typical_session_mins(app_, 50); }, "50"},
      {"auto_end_learned", [&] { save_auto_end_learned(app_, true); }, "true"},
  };
  // Nothing is reset between the cases, so afterwards the record holds the result of every setter
  // and can be checked as a whole.
  for (const Case& c : cases) {
    c.set();
    EXPECT_EQ(row(c.key), c.text) << c.key;
  }
  const AppSettings s = record();
  EXPECT_EQ(s.arm_minutes, 10u);
  EXPECT_EQ(s.productivity_apps, (std::vector<std::string>{"Xcode", "Caf\xC3\xA9 \"Pro\""}));
  EXPECT_EQ(s.end_ask_mins, 45u);
  EXPECT_EQ(s.end_stop_mins, std::nullopt);
  EXPECT_EQ(s.ai_classification, false);
  EXPECT_EQ(s.auto_end_learned, true);
  EXPECT_EQ(s.quiet_start, "9:5");
  EXPECT_EQ(s.typical_session_mins, 50u);
  // What the setters wrote is what the next start loads.
  EXPECT_EQ(app_.state<Storage>().with([](Storage& db) { return load_settings(db); }), s);
}

}  // namespace
}  // namespace zuvra
