/*
 * Pins the text and number forms of points in time: RFC 3339 with a fraction as long as needed,
 * the log form, the UTC date, the day number and Unix milliseconds. Times are built from a fixed
 * UTC day plus an offset since midnight, so the results depend on neither the clock nor the local
 * time zone. Times before the epoch are covered as well, where rounding towards zero would give
 * the wrong day.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "util/time.hpp"

namespace {

using namespace std::chrono;
using talvora_offline_lib::util::SystemTime;
namespace util = talvora_offline_lib::util;

SystemTime at(sys_days day, nanoseconds since_midnight) {
  return SystemTime{duration_cast<SystemTime::duration>(day.time_since_epoch() + since_midnight)};
}

constexpr sys_days kDec15 = 2026y / December / 15;

TEST(Time, Rfc3339FractionHasThreeSixOrNineDigitsOnlyWhenNeeded) {
  struct Case {
    nanoseconds sub_second;
    const char* expected;
  };
  const Case cases[] = {
      {0ns, "2026-12-15T10:00:00+00:00"},
      {250ms, "2026-12-15T10:00:00.250+00:00"},
      {120ms, "2026-12-15T10:00:00.120+00:00"},
      {1us, "2026-12-15T10:00:00.000001+00:00"},
      {250001us, "2026-12-15T10:00:00.250001+00:00"},
      {1ns, "2026-12-15T10:00:00.000000001+00:00"},
      {123456789ns, "2026-12-15T10:00:00.123456789+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::rfc3339_utc(at(kDec15, 10h + c.sub_second)), c.expected) << c.sub_second.count();
  }
}

TEST(Time, LogFormHasMicrosecondsAndZ) {
  // The last three digits are cut, not rounded: 123456789 ns gives .123456, where rounding would
  // give .123457.
  EXPECT_EQ(util::rfc3339_micros_z(at(kDec15, 10h + 123456789ns)), "2026-12-15T10:00:00.123456Z");
  EXPECT_EQ(util::rfc3339_micros_z(at(kDec15, 23h + 59min + 59s)), "2026-12-15T23:59:59.000000Z");
}

TEST(Time, DatesAreUtcAndFloorBeforeTheEpoch) {
  EXPECT_EQ(util::utc_date(at(kDec15, 23h + 59min + 59s + 999ms)), "2026-12-15");
  EXPECT_EQ(util::utc_date(at(kDec15 + days(1), 0ns)), "2026-12-16");
  // Half a second before the epoch is still 1969, at 23:59:59.5 (not 00:00:00.-5).
  const SystemTime before_epoch{duration_cast<SystemTime::duration>(-500ms)};
  EXPECT_EQ(util::utc_date(before_epoch), "1969-12-31");
  EXPECT_EQ(util::rfc3339_micros_z(before_epoch), "1969-12-31T23:59:59.500000Z");
  EXPECT_EQ(util::rfc3339_utc(before_epoch), "1969-12-31T23:59:59.500+00:00");
  // Half a second before the epoch is about -0.000006 days, which floors to -1; integer division
  // would give 0, the day of the epoch itself.
  EXPECT_EQ(util::utc_day_number(before_epoch), -1);
}

TEST(Time, UnixMillisecondsRoundTrip) {
  const std::int64_t ms = 1'797'328'800'250;  // 2026-12-15T10:00:00.250Z
  EXPECT_EQ(util::rfc3339_utc(util::from_unix_ms(ms)), "2026-12-15T10:00:00.250+00:00");
  EXPECT_EQ(util::to_unix_ms(util::from_unix_ms(ms)), ms);
  EXPECT_EQ(util::to_unix_ms(util::from_unix_ms(-1)), -1);
}

}  // namespace
