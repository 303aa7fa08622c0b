/*
 * Checks a job's timecode settings, writes them to its `jobs` row and spells doubles in plain
 * decimal for the refusals. update_project_timecode tests the ranges before it touches the
 * database, then reads the stored row, because the new source depends on the offset that the
 * update is about to overwrite.
 */
#include "editing/timecode.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace talvora_offline_lib::editing {
namespace {

constexpr double kDaySeconds = 86400.0;
constexpr double kMaxFrameRate = 1000.0;
// Closer than this, an offset counts as the one already stored.
constexpr double kSameOffset = 1e-6;

struct StoredTimecode {
  std::optional<double> offset;
  std::optional<std::string> source;
  std::optional<double> frame_rate;
  bool drop_frame = false;
};

// An empty outer optional means there is no such job; empty fields inside a present one are NULL
// columns.
Result<std::optional<StoredTimecode>> read_stored(db::Conn& conn, const std::string& job_id) {
  auto st = TRY(conn.prepare("SELECT timecode_offset_seconds, timecode_source, timecode_frame_rate, "
                             "timecode_drop_frame FROM jobs WHERE id = ?1"));
  TRY(st.bind(1, job_id));
  if (!TRY(st.step())) return std::optional<StoredTimecode>{};
  StoredTimecode t;
  t.offset = TRY(st.get<std::optional<double>>(0));
  t.source = TRY(st.get<std::optional<std::string>>(1));
  t.frame_rate = TRY(st.get<std::optional<double>>(2));
  t.drop_frame = TRY(st.get<bool>(3));
  return std::optional<StoredTimecode>(std::move(t));
}

// Needs the row as it stood before the update. With 3600.0 stored, 3600.0000005 keeps the stored
// source and 3600.1 gives "manual"; a row without an offset gives "manual" even if it names a
// source.
std::string new_source(const StoredTimecode& stored, double offset) {
  if (!stored.offset || std::abs(*stored.offset - offset) > kSameOffset) return "manual";
  return stored.source.value_or("manual");
}

}  // namespace

std::string format_timecode_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back, from the scientific form ("-1.25e+02"), then written out
  // in plain decimal.
  std::array<char, 64> buf{};
  // The scientific form has one digit before the point, so the digits and the exponent alone place
  // the decimal point below.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", value);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const auto e_pos = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  int exponent = 0;
  const auto exp_text = sci.substr(e_pos + 1);
  // from_chars reads a minus sign but refuses a plus, so "+02" is read from its second character.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  const int n = static_cast<int>(digits.size());
  // 0.025 arrives as "2.5e-02": digits "25", exponent -2, so one zero goes between the point and
  // the digits.
  if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (exponent + 1 >= n) {
    // 86400 arrives as "8.64e+04": three digits where five are needed, so two zeros follow. Zero
    // takes this branch too and gives "0".
    out += digits + std::string(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    // 29.97 arrives as "2.997e+01": the point goes after the first two digits of "2997".
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
           digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

Status update_project_timecode(db::Conn& conn, const TimecodeSettings& s, const util::Clock& clock) {
  const double offset = s.offset_seconds;
  // NaN compares false with everything, so the range tests alone would let it through.
  if (!std::isfinite(offset) || offset < 0.0 || offset >= kDaySeconds) {
    return err(fmt::format("timecode offset out of range: {}", format_timecode_number(offset)));
  }
  if (s.frame_rate) {
    const double fps = *s.frame_rate;
    if (!std::isfinite(fps) || fps <= 0.0 || fps > kMaxFrameRate) {
      return err(fmt::format("frame rate out of range: {}", format_timecode_number(fps)));
    }
  }
  const auto stored = TRY_CTX(read_stored(conn, s.job_id), "read timecode {}", s.job_id);
  if (!stored) return err(fmt::format("job not found: {}", s.job_id));

  // A flag set to false must reach the statement as 0: only an absent one may be NULL, which
  // COALESCE turns into the stored value.
  std::optional<std::int64_t> drop_flag;
  if (s.drop_frame) drop_flag = *s.drop_frame ? 1 : 0;
  TRY_CTX(conn.execute("UPDATE jobs SET timecode_offset_seconds = ?2, timecode_offset_enabled = ?3, "
                       "timecode_frame_rate = COALESCE(?4, timecode_frame_rate), "
                       "timecode_drop_frame = COALESCE(?5, timecode_drop_frame), timecode_source = ?6, "
                       "updated_at = ?7 WHERE id = ?1",
                       s.job_id, offset, s.enabled, s.frame_rate, drop_flag, new_source(*stored, offset),
                       util::to_unix_ms(util::now(clock))),
          "update timecode offset {}", s.job_id);
  return {};
}

}  // namespace talvora_offline_lib::editing
