#include "base/text.h"

#include <gtest/gtest.h>

namespace zuvra {
namespace {

TEST(Text, LowerUnicodeIsFullCaseMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"YouTube.COM", "youtube.com"},
      {"ÄRGER", "ärger"},
      {"İstanbul", "i̇stanbul"},   // dotted capital I keeps its dot as a combining mark
      {"ΟΔΟΣ", "οδος"},           // final sigma
      {"ΣΑ Σ", "σα σ"},
      {"Ｆｕｌｌ", "ｆｕｌｌ"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lower_unicode(c.in), c.out);
  }
  EXPECT_EQ(lower_unicode("A\xff"), "a\xEF\xBF\xBD");
}

TEST(Text, TrimUnicodeRemovesEveryWhiteSpaceCharacter) {
  EXPECT_EQ(trim_unicode(" \t\n x y \r"), "x y");
  EXPECT_EQ(trim_unicode("\u00a0\u2003\u3000site.com\u2028\u0085"), "site.com");
  EXPECT_EQ(trim_unicode("\u200bsite"), "\u200bsite");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_ascii("\u00a0x "), "\u00a0x");
}

TEST(Text, AsciiCaseHelpers) {
  EXPECT_TRUE(iequals_ascii("Slack", "sLACK"));
  EXPECT_FALSE(iequals_ascii("Ärger", "ärger"));
  EXPECT_TRUE(starts_with_ascii_ci("WWW.site", "www."));
  EXPECT_TRUE(contains_ascii_ci("Google Chrome", "CHROME"));
  EXPECT_FALSE(contains_ascii_ci("Chr", "chrome"));
}

TEST(Text, InvalidUtf8IsReplacedPerMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"é", "é"},
      {"a\x80z", "a" + r + "z"},
      {"\xE2\x82", r},                  // truncated three-byte sequence: one replacement
      {"\xE2\x82z", r + "z"},
      {"\xC0\xAF", r + r},              // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},      // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, QuotedFormEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_form("Google Chrome"), "\"Google Chrome\"");
  EXPECT_EQ(quoted_form("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_form(std::string("\n\r\t\0", 4)), "\"\\n\\r\\t\\0\"");
  EXPECT_EQ(quoted_form("\x1b[1m\x7f\xC2\x85"), "\"\\u{1b}[1m\\u{7f}\\u{85}\"");
  EXPECT_EQ(quoted_form("caf\xC3\xA9 'x'"), "\"caf\xC3\xA9 'x'\"");  // printable text and single quotes stay
}

}  // namespace
}  // namespace zuvra
