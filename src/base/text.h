// Text helpers. Full Unicode rules (lower-casing, white space) come from ICU; ASCII-only ones are spelled out.
#pragma once

#include <string>
#include <string_view>

namespace zuvra {

// Full Unicode lower-casing (context-sensitive final sigma included). Invalid UTF-8 reads as U+FFFD.
std::string lower_unicode(std::string_view s);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode(std::string_view s);

// ASCII white space (space, tab, line feed, form feed, carriage return) trimmed from both ends.
std::string_view trim_ascii(std::string_view s);

std::string lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
bool contains_ascii_ci(std::string_view haystack, std::string_view needle);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The text in double quotes for a log line, with backslash escapes for quotes, backslashes and control
// characters: \" \\ \n \r \t \0, others as \u{hex}. Invalid UTF-8 reads as U+FFFD.
std::string quoted_form(std::string_view s);

}  // namespace zuvra
