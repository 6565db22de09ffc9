// Small cryptographic helpers: SHA-256, the system's secure random bytes and unpadded URL-safe Base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zuvra {

// The 32-byte SHA-256 digest of the bytes.
std::string sha256(std::string_view bytes);

// Whether two secrets are equal, in a time that does not depend on where they differ (only on their length).
bool same_secret(std::string_view a, std::string_view b);

// `count` bytes from the operating system's secure random source (getrandom). Throws std::runtime_error when the
// source fails, which does not happen on a working system.
std::string random_bytes(size_t count);

// URL-safe Base64 ("-" and "_") without padding.
std::string base64url_encode(std::string_view bytes);

// Decodes URL-safe Base64 without padding; nothing on any other character (padding included) or an impossible
// length.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zuvra
