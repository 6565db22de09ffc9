#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/time_text.h"
#include "support/temp_dir.h"

namespace zuvra {
namespace {

TEST(TimeText, RoundTripsWithPositiveNegativeAndZeroOffsets) {
  struct Case {
    const char* text;
    int64_t unix_secs;
    int32_t offset;
  };
  const Case cases[] = {
      {"2025-03-03T09:05:07+01:00", 1740989107, 3600},
      {"2025-03-03T09:05:07-05:30", 1741012507, -19800},
      {"2025-03-03T09:05:07+00:00", 1740992707, 0},
      {"1969-12-31T23:59:59+00:00", -1, 0},
      {"2024-02-29T23:30:00.250+14:00", 1709199000, 50400},
      {"2025-03-03T09:05:07.123456+02:00", 1740985507, 7200},
      {"2025-03-03T09:05:07.000000001-01:00", 1740996307, -3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->unix_secs(), c.unix_secs);
    EXPECT_EQ(t->offset_secs, c.offset);
    EXPECT_EQ(to_rfc3339(*t), c.text);
  }
}

TEST(TimeText, ParsesOtherSpellingsOfTheSameInstant) {
  const auto ref = parse_rfc3339("2025-03-03T09:05:07+00:00");
  for (const char* text : {"2025-03-03T09:05:07Z", "2025-03-03t09:05:07z", "2025-03-03 09:05:07Z",
                           "2025-03-03T10:05:07+01:00", "2025-03-03T09:05:07.000Z"}) {
    SCOPED_TRACE(text);
    const auto t = parse_rfc3339(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->unix_nanos, ref->unix_nanos);
  }
}

TEST(TimeText, RejectsWhatIsNotADateTime) {
  for (const char* text : {"", "2025-03-03", "2025-03-03T09:05:07", "2025-02-30T00:00:00Z", "2025-13-01T00:00:00Z",
                           "2025-03-03T24:00:00Z", "2025-03-03T09:05:07+0100", "2025-03-03T09:05:07.Z",
                           "2025-03-03T09:05:07Z ", " 2025-03-03T09:05:07Z", "20:00", "not a date"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text));
  }
}

TEST(TimeText, InstantsBeyondTheNanosecondRangeAreRejectedNotWrapped) {
  for (const char* text : {"9999-12-31T23:59:59Z", "2300-01-01T00:00:00+00:00", "0001-01-01T00:00:00Z",
                           "1600-06-01T12:00:00-05:00"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text));
  }
  for (const char* text : {"2261-12-31T23:59:59+14:00", "1678-01-01T00:00:00-12:00"}) {
    SCOPED_TRACE(text);
    const auto t = parse_rfc3339(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(to_rfc3339(*t), text);
  }
}

TEST(TimeText, UtcTextAndLogTime) {
  const LocalTime t = testing::local_time(2025, 3, 3, 9, 5, 7, -300);
  EXPECT_EQ(to_rfc3339_utc(t), "2025-03-03T14:05:07+00:00");
  EXPECT_EQ(to_rfc3339_utc(t, true), "2025-03-03T14:05:07Z");
  EXPECT_EQ(format_log_time(t), "2025-03-03 09:05:07");
}

TEST(Clock, SpansTruncateTowardZeroAndClampAtZero) {
  const LocalTime a{1'000'000'000'000, 0};
  EXPECT_EQ(secs_between(a, {a.unix_nanos + 1'999'999'999, 0}), 1);
  EXPECT_EQ(secs_between(a, {a.unix_nanos - 1'999'999'999, 0}), -1);
  EXPECT_EQ(span_secs(a, {a.unix_nanos - 5'000'000'000, 0}), 0);
  EXPECT_EQ(span_secs(a, add_secs(a, 42)), 42);
}

TEST(Clock, ScriptedClockIsWhatClockReturnsWhileInstalled) {
  ScriptedClock scripted(testing::local_time(2025, 1, 1, 12, 0, 0, 60));
  const MonoTime mono0 = scripted.now_mono();
  {
    ClockOverride o(scripted);
    scripted.advance_secs(10);
    EXPECT_EQ(to_rfc3339(clock().now_local()), "2025-01-01T12:00:10+01:00");
    EXPECT_EQ(clock().now_mono() - mono0, std::chrono::seconds(10));
    scripted.jump_wall_secs(-20);
    EXPECT_EQ(to_rfc3339(clock().now_local()), "2025-01-01T11:59:50+01:00");
    EXPECT_EQ(clock().now_mono() - mono0, std::chrono::seconds(10));
  }
  EXPECT_NE(&clock(), &scripted);
}

TEST(Clock, SystemLocalUsesTheZoneOffset) {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(system_local(0).offset_secs, 19800);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(system_local(0).offset_secs, 0);
}

}  // namespace
}  // namespace zuvra
