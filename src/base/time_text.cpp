#include "base/time_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace zuvra {

namespace {

constexpr int64_t kNanos = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

std::string fraction(int32_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string format_with_offset(const LocalTime& t, bool zulu) {
  const CivilTime c = civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second, fraction(c.nanos));
  if (zulu && t.offset_secs == 0) return out + "Z";
  const int32_t off = t.offset_secs;
  const int32_t a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool digits(size_t n, int64_t& out) {
    if (pos_ + n > s_.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char ch = s_[pos_ + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool lit(char ch) {
    if (pos_ < s_.size() && s_[pos_] == ch) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<char> peek() const { return pos_ < s_.size() ? std::optional<char>(s_[pos_]) : std::nullopt; }
  void skip() { ++pos_; }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string to_rfc3339(const LocalTime& t) { return format_with_offset(t, false); }

std::string to_rfc3339_utc(const LocalTime& t, bool zulu) { return format_with_offset({t.unix_nanos, 0}, zulu); }

std::optional<LocalTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  int64_t y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) return std::nullopt;
  if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return std::nullopt;
  if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, s)) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(mo))) return std::nullopt;
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  int64_t nanos = 0;
  if (c.lit('.')) {
    int n = 0;
    while (c.peek() && *c.peek() >= '0' && *c.peek() <= '9') {
      if (n < 9) nanos = nanos * 10 + (*c.peek() - '0');
      ++n;
      c.skip();
    }
    if (n == 0) return std::nullopt;
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (c.lit('Z') || c.lit('z')) {
    offset = 0;
  } else {
    const auto sign = c.peek();
    if (!sign || (*sign != '+' && *sign != '-')) return std::nullopt;
    c.skip();
    int64_t oh, om;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (*sign == '-' ? -1 : 1);
  }
  if (!c.done()) return std::nullopt;
  if (s == 60) s = 59, nanos = kNanos - 1;  // a leap second reads as the last instant of its minute
  const int64_t local_secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  // An instant is held in nanoseconds (years 1677 to 2262): a text outside that range, less a day of room for
  // offsets, is no date-time we can hold, rather than one that wraps around to another year.
  constexpr int64_t kLimitSecs = std::numeric_limits<int64_t>::max() / kNanos - 86400;
  const int64_t utc_secs = local_secs - offset;
  if (utc_secs > kLimitSecs || utc_secs < -kLimitSecs) return std::nullopt;
  return LocalTime{utc_secs * kNanos + nanos, static_cast<int32_t>(offset)};
}

std::string format_log_time(const LocalTime& t) {
  const CivilTime c = civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace zuvra
