/*
 * Tests the built-in host tables and application word lists, first as data and then through the
 * functions that look things up in them. The data tests hold the tables to the form the lookups
 * need: normalised, lower-case and without repeats. The remaining tests run hosts and application
 * names through the lookups, where an empty optional means that the built-in data has no verdict.
 * Since several rules can fit one host, many rows exist to show which rule decides or how far a
 * rule reaches.
 */
#include "classify/builtin.h"

#include <gtest/gtest.h>

#include <set>

#include "classify/normalize.h"

namespace zuvra {
namespace {

TEST(BuiltinTables, RowsAreCanonicalAndDistinct) {
  const std::pair<const char*, SiteTable> tables[] = {
      {"ai", AI_DOMAINS},         {"search", SEARCH_DOMAINS},   {"distraction", DISTRACTION_DOMAINS},
      {"work", WORK_DOMAINS},     {"tools", WORK_TOOL_DOMAINS}, {"news", NEWS_DOMAINS},
      {"school", SCHOOL_DOMAINS},
  };
  for (const auto& [name, table] : tables) {
    // The set is new for each table, so a host may stand in two tables but not twice in one.
    std::set<std::string_view> seen;
    for (std::string_view row : table) {
      EXPECT_EQ(normalize_host(row), row) << name;
      EXPECT_NE(row.find('.'), row.npos) << name << ": " << row;
      EXPECT_TRUE(seen.insert(row).second) << name << " repeats " << row;
    }
  }
}

// Names are compared in trimmed lower case, so a word with a capital or an outer blank would never
// be found. An empty word would be worse, being a substring of any name.
TEST(BuiltinTables, WordListsAreFullAndLowerCase) {
  const std::pair<const char*, std::span<const std::string_view>> lists[] = {
      {"labels", LEARNING_PLATFORM_LABELS},
      {"prefixes", WORK_PREFIX_LABELS},
      {"docs", DOCS_PREFIXES},
      {"ai apps", AI_APPS},
      {"distraction apps", DISTRACTION_APPS},
      {"work apps", WORK_APPS},
  };
  for (const auto& [name, words] : lists) {
    std::set<std::string_view> seen;
    for (std::string_view w : words) {
      EXPECT_FALSE(w.empty()) << name;
      EXPECT_EQ(trim_lower(w), w) << name;
      EXPECT_TRUE(seen.insert(w).second) << name << " repeats " << w;
    }
  }
}

TEST(BuiltinTables, ListsForThePagesKeepTableOrder) {
  const BuiltinLists lists = builtin_lists();
  // The sizes are asserted before the comparisons because std::equal with three iterators reads as
  // many elements from the second range as the first one has, without checking its end.
  ASSERT_EQ(lists.work.size(), 60u);
  ASSERT_EQ(lists.distraction.size(), 17u);
  EXPECT_TRUE(std::equal(WORK_DOMAINS.begin(), WORK_DOMAINS.end(), lists.work.begin()));
  // The work list is the work table followed by the school table, which therefore begins at index
  // 15 and fills the remaining 45 places.
  EXPECT_TRUE(std::equal(SCHOOL_DOMAINS.begin(), SCHOOL_DOMAINS.end(), lists.work.begin() + 15));
  EXPECT_TRUE(std::equal(DISTRACTION_DOMAINS.begin(), DISTRACTION_DOMAINS.end(), lists.distraction.begin()));
}

// Optional constants let the rows state "no verdict" beside the three tiers and be compared
// directly with the returned optional.
constexpr std::optional<Tier> kNone = std::nullopt;
constexpr std::optional<Tier> kWork = Tier::Work;
constexpr std::optional<Tier> kNeutral = Tier::Neutral;
constexpr std::optional<Tier> kDistraction = Tier::Distraction;

TEST(BuiltinTier, VerdictsInOrder) {
  struct Case {
    const char* host;
    std::optional<Tier> tier;
  };
  const Case cases[] = {
      {"", kNone},
      {" \t ", kNone},
      // AI assistants and search engines are neutral; search matches no subdomain.
      {"claude.ai", kNeutral},
      {" WWW.ChatGPT.com ", kNeutral},
      {"x.ai", kNeutral},
      {"google.com", kNeutral},
      {"www.bing.com", kNeutral},
      {"news.google.com", kNone},
      {"mail.google.com", kWork},
      {"docs.google.com", kWork},
      // Distraction sites with every subdomain, through normalisation.
      {"music.youtube.com", kDistraction},
      {"m.youtube.com", kDistraction},
      {"www.reddit.com", kDistraction},
      {"old.reddit.com.", kDistraction},
      {"YOUTU.BE", kDistraction},
      {"x.com", kDistraction},
      {"notyoutube.com", kNone},
      {"steampowered.com", kNone},
      // Work sites match exactly.
      {"github.com", kWork},
      {"news.ycombinator.com", kWork},
      {"bbc.co.uk", kWork},
      {"zoom.us", kWork},
      {"blog.github.com", kNone},
      {"edition.cnn.com", kNone},
      {"team.notion.so", kNone},
      // Learning-platform labels anywhere, as whole labels.
      {"canvas.school.tld", kWork},
      {"school.moodle.tld", kWork},
      {"school.tld.d2l", kWork},
      {"m.canvas", kWork},
      {"mycanvas.tld", kNone},
      {"canvasx.school.tld", kNone},
      // Documentation hosts, before normalisation.
      {"docs.anything.tld", kWork},
      {"Developer.Vendor.tld", kWork},
      {"developers.vendor.tld", kWork},
      {"www.docs.vendor.tld", kNone},
      {"doc.vendor.tld", kNone},
      // Work-suite prefixes in front of a built-in work host.
      {"mail.github.com", kWork},
      {"calendar.nytimes.com", kWork},
      {"drive.www.github.com", kWork},
      {"classroom.shop.tld", kNone},
      {"meet.shop", kNone},
      // .edu, Wikipedia and Wiktionary.
      {"edu", kWork},
      {"edu.", kWork},
      {"cs.school.edu", kWork},
      {"educate.tld", kNone},
      {"en.wikipedia.org", kWork},
      {"wikipedia.org", kWork},
      {"de.m.wiktionary.org", kWork},
      {"wiktionary.org", kNone},
      {"notwikipedia.org", kNone},
      // Local and private hosts.
      {"192.168.1.20", kWork},
      {"intranet", kWork},
      {"printer.local", kWork},
      {"localhost:3000", kNone},
      {"8.8.8.8", kNone},
      {"shop.tld", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(builtin_tier(c.host), c.tier) << '"' << c.host << '"';
}

// Answers only whether a host is work by the tables, .edu or the wiki rule, so neutral and
// distraction sites are simply false. The .edu test tolerates a single trailing dot: "x.edu."
// passes and "x.edu.." does not, although normalisation would strip both dots. It also needs a
// whole label, so "xedu" fails.
TEST(BuiltinWorkHost, TablesEduAndWikiSubdomains) {
  struct Case {
    const char* host;
    bool work;
  };
  const Case cases[] = {
      {"github.com", true},
      {"www.github.com", true},
      {"notion.so", true},
      {"cursor.sh", true},
      {"wsj.com", true},
      {"canvas.instructure.com", true},
      {"outlook.live.com", true},
      {"edu", true},
      {"edu.", true},
      {".edu", true},
      {"x.edu", true},
      {"x.edu.", true},
      {"x.edu..", false},
      {"xedu", false},
      {"edu.tld", false},
      {"fr.wikipedia.org", true},
      {"en.wiktionary.org", true},
      {"wiktionary.org", false},
      {"google.com", false},
      {"youtube.com", false},
      {"api.github.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(builtin_work_host(c.host), c.work) << '"' << c.host << '"';
}

// A host of dots alone normalises to nothing and must match no row. The subdomain test requires a
// dot before the listed name, so "a.b.twitch.tv" matches and "mytwitch.tv" does not.
TEST(BuiltinLists, ListMatchesIsExactAndSubdomainsOnlyForDistractions) {
  EXPECT_TRUE(list_matches(" WWW.Claude.AI.", AI_DOMAINS));
  EXPECT_FALSE(list_matches("api.claude.ai", AI_DOMAINS));
  EXPECT_FALSE(list_matches("....", AI_DOMAINS));
  EXPECT_TRUE(list_matches_or_subdomain("a.b.twitch.tv"));
  EXPECT_TRUE(list_matches_or_subdomain("m.twitch.tv"));
  EXPECT_FALSE(list_matches_or_subdomain("mytwitch.tv"));
  EXPECT_FALSE(list_matches_or_subdomain("steampowered.com"));
  EXPECT_FALSE(list_matches_or_subdomain(""));
}

// The three tests are independent of each other, so GitHub Copilot for Xcode counts as both work
// and AI. How loosely a word matches depends on the word: "zed" is found inside Amazed, while
// "code" at the start of Codeium is not enough.
TEST(BuiltinApps, WordTests) {
  struct Case {
    const char* name;
    bool work, ai, distraction;
  };
  const Case cases[] = {
      {"Code", true, false, false},
      {"  code ", true, false, false},
      {"Codeium", false, false, false},
      {"Visual Studio Code - Insiders", true, false, false},
      {"Xcode", true, false, false},
      {"Pages", true, false, false},
      {"Amazed", true, false, false},  // plain substring: contains "zed"
      {"MICROSOFT TEAMS", true, false, false},
      {"Poe", false, true, false},
      {"ChatGPT", false, true, false},
      {"GitHub Copilot for Xcode", true, true, false},
      {"Discord", false, false, true},
      {"Spotify Premium", false, false, true},
      {"x", false, false, false},
      {"", false, false, false},
      {"Safari", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_builtin_work_app(c.name), c.work) << c.name;
    EXPECT_EQ(is_builtin_ai_app(c.name), c.ai) << c.name;
    EXPECT_EQ(is_builtin_distraction_app(c.name), c.distraction) << c.name;
  }
}

}  // namespace
}  // namespace zuvra
