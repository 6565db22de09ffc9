/*
 * Tests how a host and path get a verdict from the user's three lists combined with the built-in
 * data. The user's own entries are asked first, then the verdict inherited behind a work-suite
 * prefix such as "mail.", and last the built-in tables. Separate tests call the individual stages,
 * so a wrong result can be traced to one of them. The application-name lists have their own looser
 * matching, tested at the end.
 */
#include "classify/rules.h"

#include <gtest/gtest.h>

namespace zuvra {
namespace {

constexpr std::optional<Tier> kNone = std::nullopt;
constexpr std::optional<Tier> kWork = Tier::Work;
constexpr std::optional<Tier> kNeutral = Tier::Neutral;
constexpr std::optional<Tier> kDistraction = Tier::Distraction;

// Holds one set of user lists whose entries overlap on purpose, so that a single table can show
// both precedence and reach.
class ClassifyTest : public ::testing::Test {
 protected:
  // Has to be declared before the list built from it, since members are initialised in declaration
  // order. The entry of dots alone normalises to an empty host and must not make an empty host
  // count as work.
  const std::vector<std::string> work_entries = {
      "shop.tld",   "youtube.com", "  Site.TLD ", "Wiki.tld/Docs/", "video.tld/watch?v=1&utm_source=mail",
      "pages.tld/", "both.tld",    "three.tld",   "....",
  };
  SiteList work{work_entries};
  SiteList neutral{"twitch.tv", "three.tld", "dn.tld", "news.tld"};
  // With the lists above, both.tld is in work and distraction, dn.tld in neutral and distraction,
  // and three.tld in all three, which settles the precedence between each pair.
  SiteList distraction{"both.tld", "dn.tld", "fun.tld", "three.tld", "forum.tld/r/games"};
};

TEST_F(ClassifyTest, UserListsFirstThenPrefixesThenBuiltIn) {
  struct Case {
    const char* host;
    const char* path;
    std::optional<Tier> tier;
  };
  // Stored entries and queried pages are brought to the same form. The video entry loses its
  // utm_source pair and becomes "watch?v=1", which is also what "watch?v=1&si=abc" reduces to. An
  // entry with a query must match completely, so "watch" alone gets no verdict, whereas "docs"
  // also covers "docs/intro".
  const Case cases[] = {
      {"", "", kNone},
      {"  ", "", kNone},
      // Work beats distraction, distraction beats neutral.
      {"both.tld", "", kWork},
      {"dn.tld", "", kDistraction},
      {"three.tld", "", kWork},
      {"news.tld", "", kNeutral},
      // A host entry covers that host only, in any spelling.
      {"shop.tld", "", kWork},
      {" WWW.Shop.TLD. ", "", kWork},
      {"site.tld", "", kWork},
      {"blog.shop.tld", "", kNone},
      {"blog.fun.tld", "", kNone},
      // ... except work and neutral entries for built-in distraction sites, which cover their subdomains.
      {"youtube.com", "", kWork},
      {"music.youtube.com", "", kWork},
      {"clips.twitch.tv", "", kNeutral},
      {"reddit.com", "", kDistraction},
      {"old.reddit.com", "", kDistraction},
      // Work-suite prefixes inherit the verdict of the rest of the host.
      {"mail.shop.tld", "", kWork},
      {"calendar.fun.tld", "", kDistraction},
      {"meet.news.tld", "", kNeutral},
      {"drive.github.com", "", kWork},
      {"mail.www.shop.tld", "", kWork},
      {"inbox.shop.tld", "", kNone},
      // Page entries: whole path segments, exact paths with a query, every page for an empty path.
      {"wiki.tld", "docs", kWork},
      {"www.wiki.tld", "Docs/Intro/", kWork},
      {"wiki.tld", "docsets", kNone},
      {"wiki.tld", "", kNone},
      {"video.tld", "watch?v=1", kWork},
      {"video.tld", "watch?v=1&si=abc", kWork},
      {"video.tld", "watch?v=2", kNone},
      {"video.tld", "watch", kNone},
      {"pages.tld", "", kWork},
      {"pages.tld", "any/thing", kWork},
      {"forum.tld", "r/games/top", kDistraction},
      {"forum.tld", "r/gamesx", kNone},
      // Nothing of the user's: the built-in lists.
      {"google.com", "", kNeutral},
      {"docs.vendor.tld", "", kWork},
      {"10.0.0.1", "", kWork},
      {"unknown.tld", "", kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.host, c.path, work, neutral, distraction), c.tier) << '"' << c.host << "\" " << c.path;
  }
}

// The same hosts give other answers here than through classify(), because each stage is called
// alone. reddit.com is known only to the built-in data, and "mail.shop.tld" only to the prefix
// stage.
TEST_F(ClassifyTest, UserTierLeavesBuiltInsAndPrefixesOut) {
  EXPECT_EQ(user_tier("reddit.com", "", work, neutral, distraction), kNone);
  EXPECT_EQ(user_tier("mail.shop.tld", "", work, neutral, distraction), kNone);
  // Covering subdomains of a built-in distraction site is part of the user stage itself, so it
  // works without the later ones.
  EXPECT_EQ(user_tier("music.youtube.com", "", work, neutral, distraction), kWork);
  EXPECT_EQ(work_prefix_inherited_tier("mail.shop.tld", "", work, neutral, distraction), kWork);
  EXPECT_EQ(work_prefix_inherited_tier("shop.tld", "", work, neutral, distraction), kNone);
  // The rest must still have a dot.
  EXPECT_EQ(work_prefix_inherited_tier("mail.edu", "", {}, {}, {}), kNone);
  // All lists are empty, so the verdict comes from the built-in .edu rule applied to "cs.edu". A
  // prefix therefore inherits built-in verdicts as well as the user's.
  EXPECT_EQ(work_prefix_inherited_tier("mail.cs.edu", "", {}, {}, {}), kWork);
}

// A parent is what remains after removing one or more whole leading labels. "b.youtube.com" is
// therefore a parent of "a.b.youtube.com", but neither the host itself nor "tube.com" is. Entries
// with a path are ignored, and a bare "com" does count.
TEST(ParentInList, ProperParentHostEntriesOnly) {
  struct Case {
    const char* host;
    std::vector<std::string> list;
    bool parent;
  };
  const Case cases[] = {
      {"a.b.youtube.com", {"youtube.com"}, true},
      {"a.b.youtube.com", {"b.youtube.com"}, true},
      {"a.b.youtube.com", {"WWW.YouTube.com "}, true},
      {"a.b.youtube.com", {"a.b.youtube.com"}, false},
      {"a.b.youtube.com", {"youtube.com/shorts"}, false},
      {"a.b.youtube.com", {"tube.com"}, false},
      {"a.b.youtube.com", {"....", ""}, false},
      {"a.b.youtube.com", {}, false},
      {"youtube.com", {"com"}, true},
      {"....", {"com"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_in_list(c.host, c.list), c.parent) << c.host;
}

TEST(UserMatches, EntriesAreReadTrimmedAndLowerCased) {
  const SiteList list{"  Site.TLD ", " M.Blog.TLD/Posts ", "\u00c9cole.tld"};
  EXPECT_TRUE(user_matches("site.tld", "", list));
  EXPECT_TRUE(user_matches("blog.tld", "posts/1", list));
  EXPECT_TRUE(user_matches("\u00e9cole.tld", "", list));
  // An entry for a page does not cover the front page of its host, whose path is empty.
  EXPECT_FALSE(user_matches("blog.tld", "", list));
  EXPECT_FALSE(user_matches("", "", SiteList{"...."}));
}

// Either text may contain the other: "code" lies within Visual Studio Code, and Notes lies within
// the entry "notes app". A single letter does not match even an identical name, since it would
// otherwise fit a great many.
TEST(AppLists, TwoWayContainment) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    bool in_list;
  };
  const Case cases[] = {
      {"Visual Studio Code", {"code"}, true},
      {"Xcode", {" CODE "}, true},
      {"Notes", {"notes app"}, true},
      {"x", {"x"}, false},
      {"Xcode", {"x"}, false},
      {"", {"code"}, false},
      {"  ", {"code"}, false},
      {"Notes", {}, false},
      {"Notes", {"mail"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(app_in_list(c.name, c.list), c.in_list) << c.name;
}

TEST(AppLists, ProductivityAppsAreBuiltInOrTheUsers) {
  EXPECT_TRUE(is_productivity_app("Visual Studio Code", {}));
  EXPECT_TRUE(is_productivity_app("Code", {}));
  EXPECT_TRUE(is_productivity_app("Blender", {"blender"}));
  EXPECT_FALSE(is_productivity_app("Blender", {}));
  // Both sides trim to nothing, and two empty texts must not count as a match.
  EXPECT_FALSE(is_productivity_app(" ", {" "}));
}

}  // namespace
}  // namespace zuvra
