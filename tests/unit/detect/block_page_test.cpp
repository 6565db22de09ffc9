/*
 * Checks the block page and the small script that tells it whether blocking is on, whether the
 * escape is hidden and which sites are released. A site is first reduced to a key; releasing and
 * unreleasing work on keys, and the script lists them. The active and hide-escape pair and the
 * released keys outlive a single call, so the fixture points the runtime directory at a fresh
 * folder and resets that state before each of its tests.
 */
#include "detect/block_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "detect/runtime_dir.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using Keys = std::vector<std::string>;

class BlockPage : public ::testing::Test {
 protected:
  void SetUp() override {
    set_runtime_dir(dir_.path());
    reset_block_state();
  }
  // The fallback text keeps a file that was not written distinct from an empty one.
  std::string state_file() const { return read_file(dir_ / "zuvra_state.js").value_or("<missing>"); }
  TempDir dir_;
};

TEST(StateScript, ThreeLinesWithTheKeysAsStrings) {
  EXPECT_EQ(state_script_text(true, false, {}),
            "window.ZUVRA_ACTIVE=true;\nwindow.ZUVRA_HIDE_ESCAPE=false;\nwindow.ZUVRA_RELEASED=[];\n");
  EXPECT_EQ(state_script_text(false, true, {"a.com", "b.org/docs"}),
            "window.ZUVRA_ACTIVE=false;\nwindow.ZUVRA_HIDE_ESCAPE=true;\nwindow.ZUVRA_RELEASED=[\"a.com\",\"b.org/docs\"];\n");
  // Backslashes and double quotes are dropped; a line feed, other control characters and the JavaScript line
  // separators are escaped, so every key stays one string on line 3.
  EXPECT_EQ(state_script_text(true, true, {"a\\b\"c.com", "x\ny.com/\x01p", "z\xe2\x80\xa8.com"}),
            "window.ZUVRA_ACTIVE=true;\nwindow.ZUVRA_HIDE_ESCAPE=true;\n"
            "window.ZUVRA_RELEASED=[\"abc.com\",\"x\\ny.com/\\u0001p\",\"z\\u2028.com\"];\n");
}

TEST(BlockPageHtml, FillsBothPlaceholdersEverywhere) {
  const std::string_view tmpl = block_page_template();
  // Both placeholders must be in the template first, or the later check that none is left would
  // pass without any replacement having happened.
  ASSERT_NE(tmpl.find("{__ZOPT__}"), std::string_view::npos);
  ASSERT_NE(tmpl.find("{__Z5NOTE__}"), std::string_view::npos);
  const std::string html = block_page_html(true, false);
  EXPECT_EQ(html.find("{__"), std::string::npos);
  EXPECT_NE(html.find("var ZOPT = {s:1,a:0};"), std::string::npos);
  EXPECT_NE(html.find("After 5 minutes you'll be brought back to your work tab. Once per site."), std::string::npos);
  EXPECT_EQ(block_page_options(false, true), "{s:0,a:1}");
  for (const char* id : {"z5", "z5note", "zwork", "zworkbtn", "zworknote", "zallow"}) {
    EXPECT_NE(html.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
  }
  EXPECT_NE(html.find("<title>Blocked by Zuvra</title>"), std::string::npos);
}

TEST(ReleasedKey, HostAndPathKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"YouTube.com", "youtube.com"},
      {"  WWW.Example.COM/Docs/Intro/  ", "example.com/docs/intro"},
      {"m.site.org", "site.org"},
      {"example.com/", "example.com"},
      {"example.com/?utm_source=x", "example.com"},
      {"example.com/watch?v=1&utm_source=x", "example.com/watch?v=1"},
      {"/docs", ""},
      {"   ", ""},
  };
  for (const auto& [site, key] : cases) EXPECT_EQ(released_key(site), key) << site;
}

TEST_F(BlockPage, WritesTheStateScriptPrivatelyAndRemembersThePair) {
  write_block_state(true, true);
  EXPECT_EQ(state_file(), "window.ZUVRA_ACTIVE=true;\nwindow.ZUVRA_HIDE_ESCAPE=true;\nwindow.ZUVRA_RELEASED=[];\n");
  EXPECT_EQ(file_mode(dir_ / "zuvra_state.js"), 0600u);
  EXPECT_EQ(last_block_state(), (BlockState{true, true}));
}

TEST_F(BlockPage, ReleasingAndUnreleasingSites) {
  EXPECT_EQ(last_block_state(), (BlockState{false, false}));
  EXPECT_TRUE(release_domain("Netflix.com"));
  // The result tells whether the key was newly added, so a repeated key and an empty one both give
  // false.
  EXPECT_FALSE(release_domain("www.netflix.com"));  // the same key
  EXPECT_FALSE(release_domain("/no-host"));
  EXPECT_TRUE(release_domain("docs.example.com/Guide/"));
  EXPECT_TRUE(release_domain("b.com"));
  EXPECT_EQ(released_domains(), (Keys{"netflix.com", "docs.example.com/guide", "b.com"}));

  // Writing with blocking active keeps the released keys. The unrelease that follows is given no
  // flags, so the true and false in the rewritten file come from the pair remembered here.
  write_block_state(true, false);
  unrelease_domain("NETFLIX.com");
  EXPECT_EQ(released_domains(), (Keys{"docs.example.com/guide", "b.com"}));
  EXPECT_EQ(state_file(),
            "window.ZUVRA_ACTIVE=true;\nwindow.ZUVRA_HIDE_ESCAPE=false;\n"
            "window.ZUVRA_RELEASED=[\"docs.example.com/guide\",\"b.com\"];\n");

  // A site that is not released changes nothing, not even the file.
  testing::write_text(dir_ / "zuvra_state.js", "marker");
  // The marker text would be overwritten by any rewrite, even one with the same keys. The second
  // call has no host and so no key to look up.
  unrelease_domain("other.com");
  unrelease_domain("/docs");
  EXPECT_EQ(state_file(), "marker");

  // Blocking ended: the released sites go with it.
  write_block_state(false, false);
  EXPECT_EQ(released_domains(), Keys{});
  EXPECT_EQ(state_file(), "window.ZUVRA_ACTIVE=false;\nwindow.ZUVRA_HIDE_ESCAPE=false;\nwindow.ZUVRA_RELEASED=[];\n");
}

}  // namespace
}  // namespace zuvra
