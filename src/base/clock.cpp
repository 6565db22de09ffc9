/*
 * Supplies the current time through one process-wide clock pointer and converts instants into
 * calendar fields. The pointer starts at the system clock; ClockOverride swaps in another, such as
 * a ScriptedClock, and puts the earlier one back. Instants are nanoseconds since 1970, and
 * floor_div() keeps those before 1970 in the right second and day.
 */
#include "base/clock.h"

#include <ctime>

namespace zuvra {

namespace {
constexpr int64_t kNanos = 1'000'000'000;

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 /
// 1'000'000'000 gives 0 and becomes -1. b must not be 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

const SystemClock& system_clock() {
  static const SystemClock c;
  return c;
}

// A static inside a function is built on first use, so clock() also works while other static
// objects are being initialized.
std::atomic<const Clock*>& current() {
  static std::atomic<const Clock*> c{&system_clock()};
  return c;
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civil_from_days(int64_t z, int& y, int& m, int& d) {
  // Counts from 0000-03-01 instead, which puts the leap day at the end of a year. An era is 400
  // years, or 146097 days. Day 0 becomes 719468: era 4, year of era 369, day of year 306, month
  // index 10 (January, as 0 is March), hence 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they add one.
  y = static_cast<int>(yy + (m <= 2));
}
}  // namespace

int64_t LocalTime::unix_secs() const { return floor_div(unix_nanos, kNanos); }

LocalTime add_secs(const LocalTime& t, int64_t secs) { return {t.unix_nanos + secs * kNanos, t.offset_secs}; }

int64_t secs_between(const LocalTime& from, const LocalTime& to) { return (to.unix_nanos - from.unix_nanos) / kNanos; }

int64_t span_secs(const LocalTime& from, const LocalTime& to) {
  const int64_t s = secs_between(from, to);
  return s < 0 ? 0 : s;
}

LocalTime system_local(int64_t unix_nanos) {
  const time_t secs = static_cast<time_t>(floor_div(unix_nanos, kNanos));
  // The offset of the last second asked for, per thread and zone (a tzset() to another zone changes the zone's
  // names): the detection pass and the writes it makes ask for the same second several times, and the time-zone
  // walk is a good part of a pass.
  struct Cached {
    time_t secs = 0;
    const char* zone[2] = {nullptr, nullptr};
    long standard = 0;
    int32_t offset = 0;
    bool set = false;
  };
  thread_local Cached cached;
  // The set flag is needed because second 0 is a valid request that would otherwise match the
  // empty cache.
  if (cached.set && secs == cached.secs && cached.zone[0] == tzname[0] && cached.zone[1] == tzname[1] &&
      cached.standard == ::timezone) {
    return {unix_nanos, cached.offset};
  }
  struct tm tm {};
  // If localtime_r fails, the offset stays 0 (UTC), and that result is cached too.
  int32_t offset = 0;
  if (localtime_r(&secs, &tm) != nullptr) offset = static_cast<int32_t>(tm.tm_gmtoff);
  cached = Cached{secs, {tzname[0], tzname[1]}, ::timezone, offset, true};
  return {unix_nanos, offset};
}

// Shifts the instant by its offset, then splits it by floor division. One nanosecond before 1970
// at offset 0 gives day -1 and second of day 86399: 1969-12-31 23:59:59 with nanos 999999999.
CivilTime civil(const LocalTime& t) {
  const int64_t shifted = t.unix_nanos + static_cast<int64_t>(t.offset_secs) * kNanos;
  const int64_t secs = floor_div(shifted, kNanos);
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = secs - days * 86400;
  CivilTime c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanos = static_cast<int32_t>(shifted - secs * kNanos);
  // days % 7 lies between -6 and 6, so adding 11 keeps the sum positive; day 0 gives 4, Thursday,
  // and day -1 gives 3.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

const Clock& clock() { return *current().load(std::memory_order_acquire); }

LocalTime SystemClock::now_local() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return system_local(static_cast<int64_t>(ts.tv_sec) * kNanos + ts.tv_nsec);
}

MonoTime SystemClock::now_mono() const { return std::chrono::steady_clock::now(); }

ScriptedClock::ScriptedClock(LocalTime start) : unix_nanos_(start.unix_nanos), offset_secs_(start.offset_secs) {}

LocalTime ScriptedClock::now_local() const { return {unix_nanos_.load(), offset_secs_.load()}; }

MonoTime ScriptedClock::now_mono() const { return MonoTime(std::chrono::nanoseconds(mono_nanos_.load())); }

// Leaves monotonic time where it is, so intervals measured with now_mono() do not change.
void ScriptedClock::set(LocalTime t) {
  unix_nanos_ = t.unix_nanos;
  offset_secs_ = t.offset_secs;
}

void ScriptedClock::advance_secs(int64_t secs) { advance_nanos(secs * kNanos); }

void ScriptedClock::advance_nanos(int64_t nanos) {
  unix_nanos_ += nanos;
  mono_nanos_ += nanos;
}

void ScriptedClock::jump_wall_secs(int64_t secs) { unix_nanos_ += secs * kNanos; }

// Keeps only the address, so the clock must outlive this object. Nested overrides must end in
// reverse order for the right clock to return.
ClockOverride::ClockOverride(const Clock& c) : previous_(current().exchange(&c)) {}

ClockOverride::~ClockOverride() { current().store(previous_); }

}  // namespace zuvra
