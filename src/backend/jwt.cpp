#include "backend/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/crypto.h"

namespace zuvra::backend {

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sign_jwt(const json& payload, std::string_view secret) {
  static const std::string head = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  std::string signing_input = head + "." + base64url_encode(dump_json(payload));
  const std::string signature = base64url_encode(hmac_sha256(secret, signing_input));
  return signing_input + "." + signature;
}

std::optional<json> verify_jwt(std::string_view token, std::string_view secret) {
  const size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  const auto header_bytes = base64url_decode(token.substr(0, a));
  if (!header_bytes) return std::nullopt;
  const auto header = parse_json(*header_bytes);
  if (!header || !header->is_object() || header->value("alg", json()) != "HS256") return std::nullopt;
  const auto signature = base64url_decode(token.substr(b + 1));
  const std::string expected = hmac_sha256(secret, token.substr(0, b));
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  const auto payload_bytes = base64url_decode(token.substr(a + 1, b - a - 1));
  if (!payload_bytes) return std::nullopt;
  auto payload = parse_json(*payload_bytes);
  if (!payload || !payload->is_object()) return std::nullopt;
  return payload;
}

}  // namespace zuvra::backend
