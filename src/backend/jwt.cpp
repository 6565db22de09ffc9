/*
 * Signs and checks HS256 tokens, whose three base64url parts are header, payload and signature.
 * sign_jwt and verify_jwt both run the first two parts, as encoded text, through HmacKey::sign.
 * HmacKey does the key setup once, on the first signature, and then works on copies of it. The
 * overloads that take a plain secret build a key for that single call.
 */
#include "backend/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <stdexcept>

#include "base/crypto.h"

namespace zuvra::backend {

namespace {

// The header every token of ours carries, encoded: a token that has it needs no decoding of its own.
const std::string& own_header() {
  static const std::string head = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  return head;
}

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

HmacKey::HmacKey(std::string_view key) : key_(key) {}

HmacKey::~HmacKey() { EVP_MAC_CTX_free(ready_); }

std::string HmacKey::sign(std::string_view message) const {
  // Runs once even when several threads sign at the same time. If the setup fails, ready_ stays
  // null and later calls throw as well, without another attempt.
  std::call_once(once_, [this] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ready = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ready != nullptr &&
        EVP_MAC_init(ready, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(), params) != 1) {
      EVP_MAC_CTX_free(ready);
      ready = nullptr;
    }
    ready_ = ready;
  });
  if (ready_ == nullptr) throw std::runtime_error("HMAC-SHA256 is unavailable");
  // The keyed context is only copied, not fed, so each message starts from the same state and
  // threads can share one key.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(ready_);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  const bool ok = ctx != nullptr &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &len, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sign_jwt(const json& payload, const HmacKey& key) {
  std::string signing_input = own_header() + "." + base64url_encode(dump_json(payload));
  const std::string signature = base64url_encode(key.sign(signing_input));
  return signing_input + "." + signature;
}

std::string sign_jwt(const json& payload, std::string_view secret) { return sign_jwt(payload, HmacKey(secret)); }

std::optional<json> verify_jwt(std::string_view token, const HmacKey& key) {
  const size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = token.find('.', a + 1);
  // Exactly two dots are allowed; a token with fewer or more parts is refused.
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  // Any other header must be decoded and must name HS256, so a token cannot choose another
  // algorithm or none.
  if (token.substr(0, a) != own_header()) {
    const auto header_bytes = base64url_decode(token.substr(0, a));
    if (!header_bytes) return std::nullopt;
    const auto header = parse_json(*header_bytes);
    if (!header || !header->is_object() || header->value("alg", json()) != "HS256") return std::nullopt;
  }
  const auto signature = base64url_decode(token.substr(b + 1));
  const std::string expected = key.sign(token.substr(0, b));
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where they differ.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  // The payload is decoded only after the signature matched. In aa.bbb.cc a is 2 and b is 6, so
  // three characters are taken from index 3. Claims such as an expiry are not looked at here.
  const auto payload_bytes = base64url_decode(token.substr(a + 1, b - a - 1));
  if (!payload_bytes) return std::nullopt;
  auto payload = parse_json(*payload_bytes);
  if (!payload || !payload->is_object()) return std::nullopt;
  return payload;
}

std::optional<json> verify_jwt(std::string_view token, std::string_view secret) {
  return verify_jwt(token, HmacKey(secret));
}

}  // namespace zuvra::backend
