/*
 * Checks how a request path finds its embedded file, first in a small hand-made table and then in
 * the table built into the program. The made-up table shows the order of the fallbacks, and the
 * real one shows that the page and an icon were built in with their content types.
 */
#include "shell/web_assets.h"

#include <gtest/gtest.h>

namespace zuvra {
namespace {

TEST(WebAssets, PathFallback) {
  const WebAsset table[] = {
      {"/index.html", "text/html", "page"},
      {"/about.html", "text/html", "about"},
      {"/docs/index.html", "text/html", "docs"},
      {"/assets/app.js", "text/javascript", "script"},
  };
  struct Case {
    const char* path;
    const char* body;
  };
  // "/about" reaches "/about.html" and "/docs" reaches "/docs/index.html", while "/assets/app"
  // matches neither form and, like a path in the wrong case, gets the main page.
  const Case cases[] = {
      {"", "page"},
      {"/", "page"},
      {"/index.html", "page"},
      {"index.html", "page"},
      {"/assets/app.js", "script"},
      {"/about", "about"},
      {"/docs", "docs"},
      {"/no/such/file.png", "page"},
      {"/assets/app", "page"},
      {"/ASSETS/app.js", "page"},
  };
  for (const Case& c : cases) {
    const WebAsset* a = find_web_asset(table, c.path);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->body, c.body) << c.path;
  }
  // Without "/index.html" there is nothing to fall back to, so the answer is null.
  const WebAsset no_page[] = {{"/a.js", "text/javascript", "x"}};
  EXPECT_EQ(find_web_asset(no_page, "/b"), nullptr);
}

TEST(WebAssets, TheBuiltPageIsEmbedded) {
  const WebAsset* page = find_web_asset(web_assets(), "/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<div id=\"root\"></div>"), std::string_view::npos);
  const WebAsset* icon = find_web_asset(web_assets(), "/icons/32x32.png");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->content_type, "image/png");
  EXPECT_EQ(icon->body.substr(0, 4), "\x89PNG");
}

}  // namespace
}  // namespace zuvra
