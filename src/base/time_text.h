// Local and UTC date-times as RFC 3339 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace zuvra {

// "2025-03-03T09:05:07+01:00", with 3, 6 or 9 fractional digits when the instant has a fraction.
std::string to_rfc3339(const LocalTime& t);

// The same instant in UTC with the offset written "+00:00" (or "Z" when `zulu`).
std::string to_rfc3339_utc(const LocalTime& t, bool zulu = false);

// Parses RFC 3339 ("T", "t" or a space between date and time; "Z", "z" or +hh:mm; an optional fraction).
// The result keeps the offset the text carries. Nothing when the text is not a valid date-time or names an
// instant outside the years a LocalTime holds (about 1678 to 2261).
std::optional<LocalTime> parse_rfc3339(std::string_view text);

// "%Y-%m-%d %H:%M:%S" of the local time, as the log writes it.
std::string format_log_time(const LocalTime& t);

}  // namespace zuvra
