/*
 * Tests how the user's corrections and typed entries are turned into list entries, and how those
 * entries then behave in matching. A correction is first reduced to a key. Applying it removes the
 * entries that conflict with it from the lists and adds the key to the chosen one. Some tests pass
 * the result on to classify(), to show that the new entry really decides the verdict.
 */
#include "classify/user_lists.h"

#include <gtest/gtest.h>

#include "classify/rules.h"

namespace zuvra {
namespace {

using Texts = std::vector<std::string>;

TEST(UserLists, SiteCorrectionKeys) {
  struct Case {
    const char* value;
    bool page;
    const char* key;
  };
  const Case cases[] = {
      {"  HTTPS://WWW.Shop.TLD:8080/Docs/?utm_source=x&b=2#top ", true, "shop.tld/docs?b=2"},
      {"  HTTPS://WWW.Shop.TLD:8080/Docs/?utm_source=x&b=2#top ", false, "shop.tld"},
      {"www.shop.tld/", true, "shop.tld"},
      {"http://news.tld/a", true, "news.tld/a"},
      {"ftp://files.tld", false, "ftp"},  // no other scheme is known
      {"m.shop.tld.", false, "m.shop.tld."},  // matching reads these as shop.tld
      {"", false, ""},
      {"   ", true, ""},
      {"www.", false, ""},
      {":8080", false, ""},
      {"/x", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(site_correction_key(c.value, c.page), c.key) << c.value;
  // Only the outer blanks go. The case is kept in the key, although comparing ignores it.
  EXPECT_EQ(app_correction_key(" Mail Tool "), "Mail Tool");
}

TEST(UserLists, ACorrectionTakesOffEveryEntryThatNamesTheSameItem) {
  struct Case {
    const char* what;
    bool site;
    bool as_work;
    const char* key;
    Texts work, distraction;
    Texts work_after, distraction_after;
  };
  const Case cases[] = {
      {"case", true, true, "shop.tld", {"SHOP.tld", "a.tld"}, {"shop.tld"}, {"a.tld", "shop.tld"}, {}},
      {"spellings that match the same host", true, false, "shop.tld",
       {"www.Shop.tld", "https://shop.tld/", "m.shop.tld", "shop.tld.", " http://WWW.SHOP.TLD "}, {},
       {}, {"shop.tld"}},
      {"a page correction leaves the host entry", true, true, "news.tld/a", {}, {"news.tld", "https://news.tld/A/"},
       {"news.tld/a"}, {"news.tld"}},
      {"a site correction leaves page entries", true, false, "news.tld", {"news.tld/docs"}, {},
       {"news.tld/docs"}, {"news.tld"}},
      {"other ports and subdomains stay", true, false, "shop.tld", {"shop.tld:8080", "docs.shop.tld"}, {},
       {"shop.tld:8080", "docs.shop.tld"}, {"shop.tld"}},
      {"repeated correction moves the entry to the end", true, true, "b.tld", {"b.tld", "c.tld"}, {},
       {"c.tld", "b.tld"}, {}},
      {"applications compare trimmed and in any case", false, false, "Mail Tool", {"mail tool", "Editor"}, {},
       {"Editor"}, {"Mail Tool"}},
      // A distraction application entry outranks a work one, so marking an application as work takes off every
      // distraction entry that would still match its name.
      {"work beats the matching distraction entries", false, true, "Slack", {}, {"Slack Helper", "slack", "Games"},
       {"Slack"}, {"Games"}},
      {"a distraction verdict leaves broader work entries", false, false, "Slack Helper", {"Slack"}, {},
       {"Slack"}, {"Slack Helper"}},
  };
  for (const Case& c : cases) {
    // The function edits both lists in place, so it works on copies and the row stays as written.
    Texts work = c.work, distraction = c.distraction;
    apply_correction(work, distraction, c.site, c.as_work, c.key);
    EXPECT_EQ(work, c.work_after) << c.what;
    EXPECT_EQ(distraction, c.distraction_after) << c.what;
  }
}

TEST(UserLists, AMarkedSiteTakesItsVerdictWhateverSpellingTheListsHeld) {
  // The work list outranks the distraction list: a distraction mark must take off every work entry for the host.
  Texts work = {"www.Forum.tld", "https://forum.tld/"}, distraction;
  apply_correction(work, distraction, true, false, site_correction_key("forum.tld", false));
  EXPECT_EQ(classify("forum.tld", "", work, {}, distraction), Tier::Distraction);
  // The mark was made for the whole host, so it also holds for another spelling and for a page on
  // it.
  EXPECT_EQ(classify("www.forum.tld", "thread/1", work, {}, distraction), Tier::Distraction);
}

TEST(UserLists, TypedEntriesAreCleaned) {
  EXPECT_EQ(clean_entries({" ", " Editor ", "Editor", "\u3000Terminal\u3000"}), (Texts{"Editor", "Editor", "Terminal"}));
  EXPECT_EQ(clean_site_entries({" HTTPS://Shop.TLD/x ", "https://www.Docs.tld/", "Shop.TLD", "", "www.", "/x",
                                "localhost:3000"}),
            (Texts{"shop.tld/x", "docs.tld", "shop.tld", "localhost"}));
}

// These entries go into the list uncleaned, so the list itself has to remove the scheme. The
// second becomes the path "guide" on pages.tld and covers "guide/intro" but not "other".
TEST(UserLists, StoredEntriesWithASchemeMatch) {
  const SiteList work{"https://Shop.TLD", "http://www.pages.tld/Guide/"};
  EXPECT_TRUE(work.has_host("shop.tld"));
  EXPECT_EQ(classify("pages.tld", "guide/intro", work, {}, {}), Tier::Work);
  EXPECT_NE(classify("pages.tld", "other", work, {}, {}), Tier::Work);
}

}  // namespace
}  // namespace zuvra
