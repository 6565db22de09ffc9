/*
 * Parses JSON text behind limits and writes values back out as compact text. Both parse_json forms
 * end in parse_checked, which has over_limits scan the raw bytes before nlohmann builds any value.
 * A refusal travels back as an empty optional, never as an exception from malformed text.
 */
#include "base/json.h"

#include <fmt/format.h>

namespace zuvra {

namespace {

// Why the text is over the limits, or nothing. One pass over the bytes, counting brackets outside strings.
std::optional<std::string> over_limits(std::string_view text) {
  if (text.size() > kJsonMaxBytes) {
    return fmt::format("JSON text too large ({} bytes, at most {})", text.size(), kJsonMaxBytes);
  }
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The limit itself passes: with a maximum of 64, the 65th bracket open at once is refused.
      // Kinds are not matched here; "[}" is left to the parser.
      if (++depth > kJsonMaxDepth) return fmt::format("JSON nested too deep (more than {} levels)", kJsonMaxDepth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<json> parse_checked(std::string_view text, const json::parser_callback_t& callback,
                                  std::string* error) {
  if (auto why = over_limits(text)) {
    if (error != nullptr) *error = std::move(*why);
    return std::nullopt;
  }
  json j = json::parse(text, callback, false);
  // With exceptions off, a syntax error yields a discarded value instead of a throw.
  if (j.is_discarded()) {
    if (error != nullptr) *error = "not JSON";
    return std::nullopt;
  }
  return j;
}

}  // namespace

std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dump_json(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<json> parse_json(std::string_view text, std::string* error) {
  return parse_checked(text, nullptr, error);
}

std::optional<json> parse_json(std::string_view text, const json::parser_callback_t& callback, std::string* error) {
  return parse_checked(text, callback, error);
}

}  // namespace zuvra
