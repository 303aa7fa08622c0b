/*
 * Turns seconds into the labels the writers print. The forms that take an offset add it first,
 * bring the sum to zero or above, convert it to one whole count of the smallest unit shown, and
 * only then split that count into fields, so a rounding carry reaches the minutes and hours. The
 * frame clock counts frames instead, and its drop-frame branch renumbers them before the split.
 */
#include "export/time_forms.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace talvora_offline_lib::export_ {
namespace {

// A non-negative real as a count, rounded down or to the nearest (halves away from zero); values
// past the range saturate.
std::uint64_t to_count(double v, bool nearest) {
  // Written as a negated test so that NaN also gives 0.
  if (!(v > 0.0)) return 0;
  const double r = nearest ? std::round(v) : std::floor(v);
  // The limit must be tested before the cast, since converting a double outside the integer range
  // is undefined. As a double the literal is 2^64, so that value saturates too.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::int64_t to_signed_count(double v) {
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= 0.0) return 0;
  return static_cast<std::int64_t>(r);
}

// t + offset, with negative and not-a-number sums as 0.
double shifted(double seconds, double offset) {
  const double t = seconds + offset;
  return t > 0.0 ? t : 0.0;
}

std::string minute_mode(double seconds) {
  const std::uint64_t s = to_count(seconds, false);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string frame_mode(double seconds, const TimecodeSettings& clock) {
  const double rate = clock.frame_rate > 0.0 ? clock.frame_rate : 25.0;  // NaN fails the test too
  // Frames are counted at the real rate but numbered at the whole one: 29.97 gives 30 numbers a
  // second. At least 1, since it is a divisor below.
  const std::int64_t nominal = std::max<std::int64_t>(1, to_signed_count(rate));
  const double t = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
  std::int64_t frames = to_signed_count(t * rate);

  const bool drop = clock.drop_frame && (nominal == 30 || nominal == 60);
  if (drop) {
    // Drop-frame skips numbers, not pictures. At 29.97: 17982 frames in ten minutes, 2 numbers
    // dropped, 1798 frames in a shortened minute.
    const std::int64_t per_ten_minutes = to_signed_count(rate * 600.0);
    const std::int64_t dropped = to_signed_count(static_cast<double>(nominal) * 0.066666);
    const std::int64_t per_minute = nominal * 60 - dropped;
    const std::int64_t tens = frames / per_ten_minutes;
    const std::int64_t rest = frames % per_ten_minutes;
    frames += 9 * dropped * tens;
    // The first minute of each ten keeps all its numbers. At 29.97, frame 1800 gives (1800 - 2) /
    // 1798 = 1, becomes 1802 and prints 00:01:00;02; frame 17982 gains 18 and prints 00:10:00;00.
    if (rest > dropped) frames += dropped * ((rest - dropped) / per_minute);
  }
  const std::int64_t ff = frames % nominal;
  const std::int64_t s = frames / nominal;
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", s / 3600, (s / 60) % 60, s % 60, drop ? ';' : ':', ff);
}

}  // namespace

std::string format_timecode(double seconds, const std::optional<TimecodeSettings>& timecode) {
  return timecode ? frame_mode(seconds, *timecode) : minute_mode(seconds);
}

std::string timecode_label(const ExportOptions& options, double start_seconds, double end_seconds) {
  std::string label = "[" + format_timecode(shifted(start_seconds, options.offset_seconds), options.timecode);
  if (options.include_end_timecode) {
    label += " - " + format_timecode(shifted(end_seconds, options.offset_seconds), options.timecode);
  }
  label += ']';
  return label;
}

ExportOptions apply_job_timecode(ExportOptions options, const jobs::Job& job) {
  if (!job.timecode_offset_enabled || !job.timecode_offset_seconds) return options;
  const double offset = *job.timecode_offset_seconds;
  if (!std::isfinite(offset) || offset < 0.0) return options;
  // Adds to the offset already in the options: 10 s there and 3600 s on the job give 3610 s.
  // Applying the job twice would count its offset twice.
  options.offset_seconds += offset;
  const auto rate = job.timecode_frame_rate;
  options.timecode = TimecodeSettings{
      .frame_rate = rate && std::isfinite(*rate) && *rate > 0.0 ? *rate : 25.0,
      .drop_frame = job.timecode_drop_frame,
  };
  return options;
}

std::string time_minutes(double seconds, double offset) {
  const std::uint64_t s = to_count(shifted(seconds, offset), false);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

namespace {
std::string hours_millis(double seconds, double offset, char separator) {
  // Rounds to whole milliseconds before splitting: 59.9996 s becomes 60000 and prints as 00:01:00,
  // never as 60 seconds.
  const std::uint64_t m = to_count(shifted(seconds, offset) * 1000.0, true);
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", m / 3600000, (m / 60000) % 60, (m / 1000) % 60, separator, m % 1000);
}
}  // namespace

std::string time_hours_comma(double seconds, double offset) { return hours_millis(seconds, offset, ','); }
std::string time_hours_point(double seconds, double offset) { return hours_millis(seconds, offset, '.'); }

std::string time_hours_whole(double seconds, double offset) {
  const std::uint64_t s = to_count(shifted(seconds, offset), false);
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string time_tenths(double seconds, double offset) {
  const std::uint64_t d = to_count(shifted(seconds, offset) * 10.0, true);
  return fmt::format("#{:02}:{:02}:{:02}-{}#", d / 36000, (d / 600) % 60, (d / 10) % 60, d % 10);
}

std::string speaker_label(std::span<const jobs::SpeakerRow> speakers, std::string_view speaker_key) {
  // The first entry with the key wins when a key is listed twice.
  for (const auto& s : speakers) {
    if (s.speaker_key == speaker_key) return s.display_name;
  }
  return std::string(speaker_key);
}

}  // namespace talvora_offline_lib::export_
