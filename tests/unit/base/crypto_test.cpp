/*
 * Checks base64url text in both directions, SHA-256 against a published example, and the size and
 * freshness of random bytes.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace zuvra {
namespace {

TEST(Base64Url, EncodesAndDecodesWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg"},           {"fo", "Zm8"},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  // Refused in turn: padding, a lone last character (6 bits, too few for a byte) on its own or
  // after a full group, the + and / of ordinary base64, and white space inside or at the end.
  for (const char* bad : {"Zg==", "Z", "Zm9vY", "a+b/", "Zm 9v", "Zm9v\n"}) EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
}

TEST(Sha256, ProofKeyExampleOfTheStandard) {
  // The S256 example of RFC 7636, appendix B.
  EXPECT_EQ(base64url_encode(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(RandomBytes, FreshBytesOfTheSizeAsked) {
  EXPECT_EQ(random_bytes(32).size(), 32u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  EXPECT_EQ(random_bytes(0), "");
}

}  // namespace
}  // namespace zuvra
