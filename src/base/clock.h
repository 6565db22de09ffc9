// Where "now" comes from. Every reader of the time goes through clock(), so tests can script it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zuvra {

// A local date-time: an instant (nanoseconds since the Unix epoch, UTC) and the local UTC offset at that instant.
struct LocalTime {
  int64_t unix_nanos = 0;
  int32_t offset_secs = 0;

  int64_t unix_secs() const;  // floor division, so instants before 1970 stay ordered
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// Instants compare by their position on the time line, whatever their offsets.
inline auto operator<=>(const LocalTime& a, const LocalTime& b) { return a.unix_nanos <=> b.unix_nanos; }

// The same instant moved by whole seconds, keeping its offset.
LocalTime add_secs(const LocalTime& t, int64_t secs);

// Whole seconds from `from` to `to`, truncated toward zero (may be negative).
int64_t secs_between(const LocalTime& from, const LocalTime& to);

// Whole seconds from `from` to `to`, truncated toward zero and raised to 0 when negative.
int64_t span_secs(const LocalTime& from, const LocalTime& to);

// The local offset the system's time zone gives an instant (localtime_r / tm_gmtoff).
LocalTime system_local(int64_t unix_nanos);

// Calendar fields of a local time (the instant shifted by its offset).
struct CivilTime {
  int year, month, day, hour, minute, second;
  int32_t nanos;
  int weekday;  // 0 = Sunday
};
CivilTime civil(const LocalTime& t);

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime now_local() const = 0;
  virtual MonoTime now_mono() const = 0;
  int64_t now_unix() const { return now_local().unix_secs(); }
};

// The process-wide clock: the system's, unless a test installed another.
const Clock& clock();

class SystemClock final : public Clock {
 public:
  LocalTime now_local() const override;
  MonoTime now_mono() const override;
};

// A clock that only moves when told to. Thread-safe.
class ScriptedClock final : public Clock {
 public:
  explicit ScriptedClock(LocalTime start);
  LocalTime now_local() const override;
  MonoTime now_mono() const override;
  void set(LocalTime t);
  void advance_secs(int64_t secs);       // wall and monotonic time move together
  void advance_nanos(int64_t nanos);
  void jump_wall_secs(int64_t secs);      // only the wall clock moves (a clock change, or time spent asleep)

 private:
  std::atomic<int64_t> unix_nanos_;
  std::atomic<int32_t> offset_secs_;
  std::atomic<int64_t> mono_nanos_{1'000'000'000};
};

// Installs a clock for the lifetime of the object (tests). Not for use while other threads read the clock.
class ClockOverride {
 public:
  explicit ClockOverride(const Clock& c);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace zuvra
