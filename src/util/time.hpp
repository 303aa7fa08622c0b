#pragma once
// Wall-clock time in UTC: the current time, RFC 3339 renderings and the UTC calendar date.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace talvora_offline_lib::util {

using SystemTime = std::chrono::system_clock::time_point;

// A source of the current time. Code that must be testable across a date change takes one of these
// instead of reading the system clock; an empty Clock means the system clock.
using Clock = std::function<SystemTime()>;

SystemTime system_now();
// Reads `clock`, or the system clock when it is empty.
SystemTime now(const Clock& clock);

// Milliseconds since the Unix epoch.
std::int64_t now_ms();
std::int64_t to_unix_ms(SystemTime t);
SystemTime from_unix_ms(std::int64_t ms);

// Days since the Unix epoch of the UTC date of `t` (negative before 1970).
std::int64_t utc_day_number(SystemTime t);

// "2026-12-15T10:00:00.123456Z": microseconds always present, the sub-microsecond part truncated.
// The form of log lines.
std::string rfc3339_micros_z(SystemTime t);

// Same as rfc3339_micros_z into a caller's buffer, without allocating, so that it can run where the
// heap must not be touched (a fatal-signal handler). Writes kRfc3339MicrosZLength characters (no
// terminating NUL) and returns that count.
inline constexpr std::size_t kRfc3339MicrosZLength = 27;
std::size_t write_rfc3339_micros_z(char* out, SystemTime t);

// "2026-12-15T10:00:00+00:00", "2026-12-15T10:00:00.250+00:00": a fraction of 3, 6 or 9 digits,
// as few as represent the sub-second part exactly, and none when it is zero.
std::string rfc3339_utc(SystemTime t);

// "2026-12-15": the UTC calendar date of `t`.
std::string utc_date(SystemTime t);
std::string utc_date_from_day_number(std::int64_t day);

}  // namespace talvora_offline_lib::util
