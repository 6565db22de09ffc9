// JSON helpers over nlohmann-json. Records that cross to the pages keep their field order (ordered_json);
// bodies sent to servers are sorted by key (json). Text never makes a dump throw: bad UTF-8 is replaced.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zuvra {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const json& j);
std::string dump_json(const ordered_json& j);

// Parses text, or nothing when it is not JSON.
std::optional<json> parse_json(std::string_view text);

}  // namespace zuvra
