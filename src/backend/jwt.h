// Access tokens: JSON Web Tokens signed with HMAC-SHA256 under the install's secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zuvra::backend {

// HMAC-SHA256 of the message under the key (32 raw bytes).
std::string hmac_sha256(std::string_view key, std::string_view message);

// header.payload.signature, each part URL-safe Base64 without padding; the header is {"alg":"HS256","typ":"JWT"}.
std::string sign_jwt(const json& payload, std::string_view secret);

// The payload of a token signed with the secret by HS256, or nothing for any other token: a wrong shape, another
// algorithm ("none" included), a bad signature or a payload that is not a JSON object. Expiry is the caller's.
std::optional<json> verify_jwt(std::string_view token, std::string_view secret);

}  // namespace zuvra::backend
