// Local times of meetings: the answer form and the parsing of planned times, in the machine's time
// zone (TZ when set, else the system's).
#include <date/date.h>
#include <date/tz.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "assistant/tools.hpp"

namespace talvora_offline_lib::assistant {
namespace {

using std::chrono::milliseconds;

// The zone both public functions work in. An empty TZ counts as unset, and a lookup that throws,
// such as for an unknown zone name, gives null, which both callers treat as UTC rather than as an
// error.
const date::time_zone* local_zone() {
  try {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name = tz;
      // POSIX allows a colon before the zone name, but the zone database does not know it:
      // ":Europe/Amsterdam" is looked up as "Europe/Amsterdam".
      if (name.front() == ':') name.remove_prefix(1);
      return date::locate_zone(name);
    }
    return date::current_zone();
  } catch (...) {
    return nullptr;
  }
}

// Fixed-width digits at `at`; none when any is not a digit.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  // The bounds test lets callers ask for positions beyond a short text and simply get none.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A date and time as written, with no zone applied yet.
struct WallTime {
  date::year_month_day day;
  int hour = 0, minute = 0, second = 0;
  std::int64_t millis = 0;
  std::size_t end = 0;  // where parsing stopped
};

// "YYYY-MM-DD{sep}HH:MM" and, when `with_seconds`, ":SS" (fractions when `fractions`).
std::optional<WallTime> read_wall(std::string_view s, std::string_view separators, bool with_seconds, bool fractions) {
  // The digits are read before the length is tested, which works because digits() checks its own
  // bounds. The direct indexing of separators comes after the test for 16 characters.
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  if (!y || !mo || !d || s.size() < 16 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (separators.find(s[10]) == std::string_view::npos) return std::nullopt;
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2);
  if (!h || !mi || s[13] != ':') return std::nullopt;
  WallTime w;
  w.day = date::year{*y} / date::month{static_cast<unsigned>(*mo)} / date::day{static_cast<unsigned>(*d)};
  // ok() refuses dates the calendar lacks, such as 30 February. Hour 24 is refused too.
  if (!w.day.ok() || *h > 23 || *mi > 59) return std::nullopt;
  w.hour = *h;
  w.minute = *mi;
  w.end = 16;
  if (with_seconds) {
    auto sec = digits(s, 17, 2);
    // Second 60 passes here as a leap second. parse_rfc3339 lets it roll into the next minute,
    // while the local forms of parse_planned_time refuse it.
    if (s.size() < 19 || s[16] != ':' || !sec || *sec > 60) return std::nullopt;
    w.second = *sec;
    w.end = 19;
    if (fractions && w.end < s.size() && s[w.end] == '.') {
      std::size_t i = w.end + 1;
      // Each digit is worth a tenth of the one before: ".5" gives 500 and ".1239" gives 100 + 20 +
      // 3. From the fourth digit on the scale is 0, so further digits are read but add nothing.
      std::int64_t scale = 100;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        w.millis += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      // A dot must have at least one digit behind it.
      if (i == w.end + 1) return std::nullopt;
      w.end = i;
    }
  }
  return w;
}

// Milliseconds since the epoch for a time that carries its own offset. Without "Z" or "+HH:MM"
// directly after the time, or with anything behind it, the result is none, so the caller can go on
// to the local forms.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  auto w = read_wall(s, "Tt ", true, true);
  if (!w) return std::nullopt;
  std::string_view rest = s.substr(w->end);
  std::int64_t offset_min = 0;
  if (rest == "Z" || rest == "z") {
    offset_min = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto oh = digits(rest, 1, 2), om = digits(rest, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset_min = (*oh * 60 + *om) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 10:00 with "+02:00" becomes 10 hours and 0 - 120
  // minutes, which is 08:00 UTC.
  const auto days = date::sys_days{w->day};
  const auto t = days + std::chrono::hours{w->hour} + std::chrono::minutes{w->minute - offset_min} +
                 std::chrono::seconds{w->second} + milliseconds{w->millis};
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// In UTC, 0 gives "Thu 1 Jan 1970 00:00". Seconds are cut off, not rounded, and a failure in the
// conversion gives "?" instead of an exception.
std::string format_local_time(std::int64_t ms) {
  const date::time_zone* zone = local_zone();
  try {
    const date::sys_time<milliseconds> t{milliseconds{ms}};
    const auto local = zone ? zone->to_local(t) : date::local_time<milliseconds>{t.time_since_epoch()};
    // floor rounds towards the past, so times before 1970 keep the right day: in UTC, -1 ms falls
    // on 31 December 1969 at 23:59.
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    if (!ymd.ok() || ymd.year() < date::year{-9999} || ymd.year() > date::year{9999}) return "?";
    const date::weekday wd{day};
    const auto tod = date::make_time(date::floor<std::chrono::minutes>(local) - day);
    return fmt::format("{} {} {} {} {:02}:{:02}", kWeekdays[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                       kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                       tod.hours().count(), tod.minutes().count());
  } catch (...) {
    return "?";
  }
}

// A time with an offset is taken as it stands, without the machine's zone. Otherwise four local
// forms are tried, with a space or "T" and with or without seconds.
std::optional<std::int64_t> parse_planned_time(std::string_view s) {
  if (auto t = parse_rfc3339(s)) return t;
  const date::time_zone* zone = local_zone();
  struct Form {
    std::string_view sep;
    bool seconds;
  };
  for (const Form f : {Form{" ", false}, Form{"T", false}, Form{" ", true}, Form{"T", true}}) {
    auto w = read_wall(s, f.sep, f.seconds, false);
    // The whole text must be used up. "2024-05-01 10:00:30" stops at 16 of 19 characters in the
    // first form and is accepted by the third.
    if (!w || w->end != s.size() || w->second > 59) continue;
    const date::local_seconds local = date::local_days{w->day} + std::chrono::hours{w->hour} +
                                      std::chrono::minutes{w->minute} + std::chrono::seconds{w->second};
    // Without a zone the time is read as UTC, the same fallback format_local_time uses, so both
    // directions agree.
    if (!zone) return std::chrono::duration_cast<milliseconds>(local.time_since_epoch()).count();
    try {
      const auto info = zone->get_info(local);
      // A time skipped when the clock goes forward, such as 02:30 on 31 March 2024 in Amsterdam,
      // has no instant. No other form fits the same text, so the result is none.
      if (info.result == date::local_info::nonexistent) continue;
      // A repeated hour gives the earlier instant: the first of the two offsets.
      const auto sys = local.time_since_epoch() - info.first.offset;
      return std::chrono::duration_cast<milliseconds>(sys).count();
    } catch (...) {
      continue;
    }
  }
  return std::nullopt;
}

}  // namespace talvora_offline_lib::assistant
