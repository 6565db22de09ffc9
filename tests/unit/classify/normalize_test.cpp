/*
 * Fixes the canonical spelling of hosts, paths and queries on which matching elsewhere depends,
 * and the test for local hosts. The functions build on each other: a path taken from an address
 * goes through path normalisation, which in turn cleans the query. Most tests are tables of an
 * input and its exact expected output.
 */
#include "classify/normalize.h"

#include <gtest/gtest.h>

namespace zuvra {
namespace {

struct TextCase {
  const char* in;
  const char* out;
};

TEST(NormalizeHost, TrimsLowerCasesAndDropsOnePrefix) {
  const TextCase cases[] = {
      {"  WWW.Shop.TLD.. ", "shop.tld"},
      {"www", "www"},
      {"www.", "www"},
      {"www.x", "x"},
      {"m.shop.tld", "shop.tld"},
      {"m.shop", "m.shop"},
      {"M.Shop.TLD", "shop.tld"},
      {"www.m.shop.tld", "m.shop.tld"},
      {"m.www.shop.tld", "www.shop.tld"},
      {"....", ""},
      {"", ""},
      {" \t\n", ""},
      {"shop.tld:8080", "shop.tld:8080"},
      {"\u00a0\u2003Shop.TLD\u3000", "shop.tld"},   // Unicode white space
      {"\u00c9COLE.TLD", "\u00e9cole.tld"},         // full lower-case mapping
      {"\u0130STANBUL.TLD", "i\u0307stanbul.tld"},  // one character becomes two
      {"WWW.\u039f\u03a3 ", "\u03bf\u03c2"},        // final sigma
      {"shop.tld. ", "shop.tld"},
      {"shop.tld .", "shop.tld "},  // dots go after trimming, so the inner blank stays
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << '"' << c.in << '"';
}

// The first row passes through each step: scheme and host go, the fragment is cut, the tracking
// pair is dropped, the other pairs are sorted, the slash before the query is removed and the rest
// is lower-cased.
TEST(PathOf, TakesEverythingAfterTheFirstSlashPastTheScheme) {
  const TextCase cases[] = {
      {"https://www.shop.tld/Docs/Guide/?utm_source=x&b=2&a=1#top", "docs/guide?a=1&b=2"},
      {"https://shop.tld", ""},
      {"https://shop.tld?q=1", ""},
      {"http://shop.tld/", ""},
      {"  http://shop.tld/A/B  ", "a/b"},
      {"shop.tld/a", "a"},
      {"HTTPS://shop.tld/A", "shop.tld/a"},  // an upper-case scheme is not recognised: the first "/" is its own
      {"ftp://shop.tld/a", "shop.tld/a"},    // nor is any other scheme
      {"https://shop.tld?x=/y", "y"},        // the first "/" wins even behind a "?"
      {"https://shop.tld#a/b", "b"},
      {"https://shop.tld/watch?si=abc", "watch"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_of(c.in), c.out) << '"' << c.in << '"';
}

// The fragment is cut before the query is split off, so the "?" in "a#frag?x=1" does not start a
// query. Only outer slashes are removed; a double one inside stays. When no pair survives, the "?"
// goes as well. Query values are lower-cased too, so "v=Ab" and "v=ab" give the same key.
TEST(NormalizePath, CanonicalPathKeys) {
  const TextCase cases[] = {
      {"watch?si=abc", "watch"},
      {"watch?v=Ab&t=30", "watch?v=ab"},
      {"?b=1&a=2", "?a=2&b=1"},
      {"///", ""},
      {"/x//y/", "x//y"},
      {"  /Docs/  ", "docs"},
      {"a#frag?x=1", "a"},
      {"a?b=1#frag", "a?b=1"},
      {"a?", "a"},
      {"a?&&", "a"},
      {"\u00c9t\u00c9/?Q=\u00c9", "\u00e9t\u00e9?q=\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << '"' << c.in << '"';
}

// Case is kept at this level; lowering it is left to the path function. An empty value loses its
// "=", so "a=" and "a" become the same pair.
TEST(NormalizeQuery, DropsTrackingKeysAndSortsPairs) {
  const TextCase cases[] = {
      {"a=&b", "a&b"},
      {"b=1&a=2&a=1", "a=1&a=2&b=1"},
      {"a=1&a=1", "a=1&a=1"},  // duplicates stay
      {"utm_source=x&utm_medium=y&fbclid=z&t=3&si=4&pp=5", ""},
      {"utm_x=1&t1=2&T=3", "T=3&t1=2&utm_x=1"},  // whole-key, exact-case equality; bytes order upper case first
      {"&&a=1&&", "a=1"},
      {"=x&a==b", "=x&a==b"},  // split at the first "="
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_query(c.in), c.out) << '"' << c.in << '"';
  // Tries each tracking key in turn beside an ordinary pair, so a key added to the table is
  // covered without a new row.
  for (std::string_view key : TRACKING_PARAMS) EXPECT_EQ(normalize_query(std::string(key) + "=1&k=v"), "k=v") << key;
}

TEST(IsLocalHost, LocalNamesAndPrivateAddresses) {
  struct Case {
    const char* host;
    bool local;
  };
  // Octets are read as decimal even with leading zeros: "010" is 10 and therefore private, where
  // an octal reading would give 8. The 172 range runs from 16 to 31, and a number above 255 means
  // the text is no address. Dotless names count as local, but one with a port does not.
  const Case cases[] = {
      {"192.168.1.20", true},
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"169.254.3.4", true},
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"010.1.1.1", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.169.0.1", false},
      {"169.253.0.1", false},
      {"11.22.33.44", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"300.0.0.1", false},
      {"10.0.0.256", false},
      {"10..0.1", false},
      {"10.0.0.x", false},
      {"10.0.0.+1", false},
      {"00000000010.1.1.1", true},
      {"10.99999.0.1", false},
      {"localhost", true},
      {"LOCALHOST.", true},
      {"::1", true},
      {"[::1]", true},
      {"app.localhost", true},
      {"Mac-Mini.LOCAL.", true},
      {"svc.internal", true},
      {"site.test", true},
      {"intranet", true},
      {"printer", true},
      {"www", true},
      {"localhost:3000", false},
      {"fe80::1", false},
      {"127.0.0.1:8080", false},
      {"site.local:80", false},
      {"shop.tld", false},
      {"....", false},
      {"", false},
      {"www.10.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << '"' << c.host << '"';
}

}  // namespace
}  // namespace zuvra
