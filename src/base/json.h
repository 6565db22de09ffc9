// JSON helpers over nlohmann-json. Records that cross to the pages keep their field order (ordered_json);
// bodies sent to servers are sorted by key (json). Text never makes a dump throw: bad UTF-8 is replaced.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zuvra {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// What any JSON read from outside (requests, answers, stored files, messages) may be: deeper or larger text is
// refused before it is parsed, so nothing ever copies or walks a value nested deep enough to exhaust a stack.
inline constexpr std::size_t kJsonMaxBytes = 8 * 1024 * 1024;
inline constexpr int kJsonMaxDepth = 64;

// Compact text; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const json& j);
std::string dump_json(const ordered_json& j);

// Parses text, or nothing when it is not JSON or is over the limits above; `error` (when given) then says why.
// Every JSON that comes from outside the program is parsed here.
std::optional<json> parse_json(std::string_view text, std::string* error = nullptr);

// The same, with nlohmann's parser callback (to watch keys as they are read).
std::optional<json> parse_json(std::string_view text, const json::parser_callback_t& callback,
                               std::string* error = nullptr);

}  // namespace zuvra
