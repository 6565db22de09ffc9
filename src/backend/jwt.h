// Access tokens: JSON Web Tokens signed with HMAC-SHA256 under the install's secret.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace zuvra::backend {

// HMAC-SHA256 of the message under the key (32 raw bytes).
std::string hmac_sha256(std::string_view key, std::string_view message);

// An HMAC-SHA256 key made ready once, at its first message (the library's lookups and the key's padding, which
// load the library's algorithms: a backend nobody signs in to never does): each message then costs only its own
// hashing. Safe to use from several threads at once.
class HmacKey {
 public:
  explicit HmacKey(std::string_view key);
  ~HmacKey();
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  // The same as hmac_sha256(key, message).
  std::string sign(std::string_view message) const;

 private:
  std::string key_;
  mutable std::once_flag once_;
  mutable EVP_MAC_CTX* ready_ = nullptr;
};

// header.payload.signature, each part URL-safe Base64 without padding; the header is {"alg":"HS256","typ":"JWT"}.
std::string sign_jwt(const json& payload, const HmacKey& key);
std::string sign_jwt(const json& payload, std::string_view secret);

// The payload of a token signed with the key by HS256, or nothing for any other token: a wrong shape, another
// algorithm ("none" included), a bad signature or a payload that is not a JSON object. Expiry is the caller's.
std::optional<json> verify_jwt(std::string_view token, const HmacKey& key);
std::optional<json> verify_jwt(std::string_view token, std::string_view secret);

}  // namespace zuvra::backend
