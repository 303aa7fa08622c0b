/*
 * Turns system-clock time points into UTC text and integer counts. The text renderers share
 * helpers that write fixed-width fields into a caller's buffer with no terminating NUL: one writes
 * the date, another calls it, adds the time of day and hands back the leftover nanoseconds for the
 * fraction. Conversions to milliseconds and day numbers floor, so times before 1970 round toward
 * the past, not toward zero.
 */
#include "util/time.hpp"

namespace talvora_offline_lib::util {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

// Fills from the last digit backwards and pads with zeros: 7 with width 2 gives "07". Digits that
// do not fit are lost on the left, and `value` must not be negative, because % would then give
// characters below '0'.
void put_digits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD" into out[0..10). system_clock spans roughly 1678..2262, so the year always has four
// digits.
void put_date(char* out, sys_days day) {
  const std::chrono::year_month_day ymd{day};
  put_digits(out, static_cast<int>(ymd.year()), 4);
  out[4] = '-';
  put_digits(out + 5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  put_digits(out + 8, static_cast<unsigned>(ymd.day()), 2);
}

// "YYYY-MM-DDTHH:MM:SS" into out[0..19); returns the nanoseconds past that second (always >= 0, also
// before the epoch, because every step floors).
std::int64_t put_date_time(char* out, SystemTime t) {
  const auto ns = floor<nanoseconds>(t);
  const auto day = floor<days>(ns);
  put_date(out, day);
  const std::chrono::hh_mm_ss hms{ns - day};
  out[10] = 'T';
  put_digits(out + 11, hms.hours().count(), 2);
  out[13] = ':';
  put_digits(out + 14, hms.minutes().count(), 2);
  out[16] = ':';
  put_digits(out + 17, hms.seconds().count(), 2);
  return hms.subseconds().count();
}

}  // namespace

SystemTime system_now() { return std::chrono::system_clock::now(); }

SystemTime now(const Clock& clock) { return clock ? clock() : system_now(); }

std::int64_t now_ms() { return to_unix_ms(system_now()); }

std::int64_t to_unix_ms(SystemTime t) {
  // 1.5 ms before the epoch gives -2; a plain duration_cast would give -1.
  return floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime from_unix_ms(std::int64_t ms) {
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(ms))};
}

// One nanosecond before the epoch is day -1, not day 0.
std::int64_t utc_day_number(SystemTime t) { return floor<days>(t).time_since_epoch().count(); }

std::size_t write_rfc3339_micros_z(char* out, SystemTime t) {
  const std::int64_t sub_ns = put_date_time(out, t);
  out[19] = '.';
  put_digits(out + 20, sub_ns / 1000, 6);
  out[26] = 'Z';
  return kRfc3339MicrosZLength;
}

std::string rfc3339_micros_z(SystemTime t) {
  std::string s(kRfc3339MicrosZLength, '\0');
  write_rfc3339_micros_z(s.data(), t);
  return s;
}

std::string rfc3339_utc(SystemTime t) {
  // The longest text put here is 19 + 1 + 9 = 29 characters; the offset is added to the string
  // later.
  char buf[40];
  const std::int64_t sub_ns = put_date_time(buf, t);
  std::size_t len = 19;
  if (sub_ns != 0) {
    buf[len++] = '.';
    // The widest unit that divides evenly wins: 250'000'000 ns gives ".250", 250'000 ns gives
    // ".000250" and 1 ns gives ".000000001".
    if (sub_ns % 1'000'000 == 0) {
      put_digits(buf + len, sub_ns / 1'000'000, 3);
      len += 3;
    } else if (sub_ns % 1000 == 0) {
      put_digits(buf + len, sub_ns / 1000, 6);
      len += 6;
    } else {
      put_digits(buf + len, sub_ns, 9);
      len += 9;
    }
  }
  std::string s(buf, len);
  s += "+00:00";
  return s;
}

std::string utc_date(SystemTime t) { return utc_date_from_day_number(utc_day_number(t)); }

std::string utc_date_from_day_number(std::int64_t day) {
  std::string s(10, '\0');
  put_date(s.data(), sys_days{days{day}});
  return s;
}

}  // namespace talvora_offline_lib::util
