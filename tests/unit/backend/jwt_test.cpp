// The token signature: the key made ready once signs as plain HMAC-SHA256 does, use after use.
#include <gtest/gtest.h>

#include "backend/jwt.h"
#include "base/crypto.h"

namespace zuvra::testing {
namespace {

// Checks signing and verifying of tokens with a key object that is reused. Raw signature bytes are
// turned into hex to compare with a published vector, then random keys are compared with the
// one-shot HMAC. The verification test builds tokens by hand, so the header can vary while the
// signature stays valid.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, since a negative char would index before the digits; 0x5b gives '5' then 'b'.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(JwtTest, AKeyMadeReadyOnceSignsAsHmacSha256EachTime) {
  // RFC 4231, test case 2.
  const backend::HmacKey key("Jefe");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hex(key.sign("what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  }
  const std::string secret = random_bytes(32);
  const backend::HmacKey install(secret);
  for (std::string_view message : {"", "a.b", "eyJhbGciOiJIUzI1NiJ9.e30"}) {
    EXPECT_EQ(install.sign(message), backend::hmac_sha256(secret, message));
  }
}

TEST(JwtTest, AnyHeaderNamingHs256IsCheckedAndOnlyHs256Passes) {
  const std::string secret = random_bytes(32);
  const backend::HmacKey key(secret);
  const std::string payload = base64url_encode(R"({"sub":"x"})");
  // Signs whatever header it is given with the right key, so a refusal can only come from the
  // header's algorithm.
  auto signed_with = [&](std::string_view header) {
    const std::string input = base64url_encode(header) + "." + payload;
    return input + "." + base64url_encode(key.sign(input));
  };
  EXPECT_TRUE(backend::verify_jwt(backend::sign_jwt(json{{"sub", "x"}}, key), key));
  EXPECT_TRUE(backend::verify_jwt(signed_with(R"({"typ":"JWT","alg":"HS256"})"), key));
  EXPECT_TRUE(backend::verify_jwt(signed_with(R"({"alg":"HS256"})"), secret));
  EXPECT_FALSE(backend::verify_jwt(signed_with(R"({"alg":"none","typ":"JWT"})"), key));
  EXPECT_FALSE(backend::verify_jwt(signed_with(R"({"alg":"HS512","typ":"JWT"})"), key));
  std::string tampered = backend::sign_jwt(json{{"sub", "x"}}, key);
  char& first = tampered[tampered.rfind('.') + 1];  // the signature's first six bits
  // Picks a letter that differs from the present one, so the decoded signature changes. The last
  // character would be a poor choice: 32 bytes take 43 characters, and the last carries only four
  // signature bits.
  first = first == 'A' ? 'B' : 'A';
  EXPECT_FALSE(backend::verify_jwt(tampered, key));
}

}  // namespace
}  // namespace zuvra::testing
