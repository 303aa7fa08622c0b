/*
 * Runs ffmpeg on a media file and turns the description it prints on stderr into duration, frame
 * rate, stream flags and start timecode. The probing calls check the file, run the child process
 * under a deadline and hand its captured text to a parser that touches neither disk nor process.
 * That parser fills one MediaProbe step by step, and the timecode steps read the frame rate stored
 * before them. A detail missing from the text leaves a default or an empty value instead of
 * failing the probe. The batch call reduces each probe to a duration, or null, in JSON.
 */
#include "jobs/probe.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "jobs/job.hpp"
#include "media/ffmpeg.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/run_failure.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::jobs {
namespace {

constexpr std::string_view kSpaces = " \t\r\n\v\f";

std::optional<double> parse_f64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes no leading '+', so one is dropped here. The whole text must then be consumed:
  // "25" parses, "25x" is refused.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal digits with an optional leading '+'; overflow and anything else refuse.
template <typename U>
std::optional<U> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  U v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view last_word(std::string_view s) {
  s = util::text::trim_ascii(s);
  auto pos = s.find_last_of(kSpaces);
  return pos == std::string_view::npos ? s : s.substr(pos + 1);
}

// Lines without their '\n' and a '\r' before it.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The callback answers true to stop the walk and false to get the next line.
    if (f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Reads the first "Duration:" up to the comma as hours, minutes and seconds: "00:01:30.50,
// start..." gives 0 * 3600 + 1 * 60 + 30.5 = 90.5. Text without two colons, such as "N/A", gives
// none.
std::optional<double> parse_duration(std::string_view text) {
  auto at = text.find("Duration:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 9);
  rest = util::text::trim_ascii(rest.substr(0, rest.find(',')));
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos && i < 2) return std::nullopt;
    auto v = parse_f64(rest.substr(0, colon));
    if (!v) return std::nullopt;
    parts[i] = *v;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  double d = parts[0] * 3600 + parts[1] * 60 + parts[2];
  // from_chars also accepts "inf" and "nan", and a NaN would pass the `<= 0` test alone.
  if (!std::isfinite(d) || d <= 0) return std::nullopt;
  return d;
}

double snap_rate(double rate) {
  for (double exact : {24000.0 / 1001, 30000.0 / 1001, 60000.0 / 1001, 120000.0 / 1001})
    if (std::abs(rate - exact) < 0.02) return exact;
  return rate;
}

// Takes the first positive number standing before a whole word "fps"; 25 is the fallback, so
// audio-only files still have a rate to count frames with.
double parse_frame_rate(std::string_view text) {
  std::optional<double> found;
  for_each_line(text, [&](std::string_view line) {
    for (std::size_t pos = line.find(" fps"); pos != std::string_view::npos; pos = line.find(" fps", pos + 1)) {
      std::size_t after = pos + 4;
      if (after < line.size() && line[after] != ',' && line[after] != ' ') continue;
      auto v = parse_f64(last_word(line.substr(0, pos)));
      if (v && *v > 0) {
        found = *v;
        return true;
      }
    }
    return false;
  });
  return found ? snap_rate(*found) : 25.0;
}

// The first non-empty value of `key`. Only blanks may stand between key and colon, so "timecode"
// does not match a longer key that begins with it.
std::optional<std::string> metadata_value(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  for_each_line(text, [&](std::string_view line) {
    // find_first_not_of gives npos on a blank line; the min turns that into an empty view, where
    // substr(npos) would throw.
    std::string_view s = line.substr(std::min(line.size(), line.find_first_not_of(kSpaces)));
    if (!s.starts_with(key)) return false;
    s.remove_prefix(key.size());
    s = s.substr(std::min(s.size(), s.find_first_not_of(kSpaces)));
    if (!s.starts_with(':')) return false;
    std::string_view v = util::text::trim_ascii(s.substr(1));
    if (v.empty()) return false;
    value = std::string(v);
    return true;
  });
  return value;
}

std::optional<std::uint32_t> parse_sample_rate(std::string_view text) {
  std::optional<std::uint32_t> rate;
  for_each_line(text, [&](std::string_view line) {
    auto pos = line.find(" Hz");
    if (pos == std::string_view::npos) return false;
    auto v = parse_unsigned<std::uint32_t>(last_word(line.substr(0, pos)));
    if (!v || *v == 0) return false;
    rate = *v;
    return true;
  });
  return rate;
}

std::string two_digits(std::uint64_t h, std::uint64_t m, std::uint64_t s, std::uint64_t f, char sep) {
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", h, m, s, sep, f);
}

// Answers false before writing anything to `p`, so the caller can still try the other source.
// Needs p.timecode_frame_rate set, and `n` at least 1.
bool apply_smpte(std::string_view text, std::int64_t rounded, std::int64_t n, MediaProbe& p) {
  auto tag = metadata_value(text, "timecode");
  if (!tag || tag->size() != 11) return false;
  const std::string& t = *tag;
  if (t[2] != ':' || t[5] != ':' || (t[8] != ':' && t[8] != ';')) return false;
  const bool drop = t[8] == ';';
  auto field = [&](std::size_t at) { return parse_unsigned<std::uint32_t>(std::string_view(t).substr(at, 2)); };
  auto h = field(0), m = field(3), s = field(6), f = field(9);
  if (!h || !m || !s || !f) return false;
  if (*m > 59 || *s > 59 || static_cast<std::int64_t>(*f) >= n) return false;

  const bool drop_applies = drop && (rounded == 30 || rounded == 60);
  std::int64_t frames = (static_cast<std::int64_t>(*h) * 3600 + *m * 60 + *s) * n + *f;
  if (drop_applies) {
    std::int64_t minutes = static_cast<std::int64_t>(*h) * 60 + *m;
    // Drop-frame counting skips frame numbers each minute except every tenth: 2 at n = 30, 4 at n
    // = 60. For 01:00:00;00 at 29.97 that is 108000 + (6 - 60) * 2 = 107892 frames, about 3600 s
    // once divided by the real rate.
    frames += (minutes / 10 - minutes) * static_cast<std::int64_t>(std::round(static_cast<double>(n) * 0.066666));
  }
  p.timecode = two_digits(*h, *m, *s, *f, drop_applies ? ';' : ':');
  p.timecode_source = "smpte";
  p.timecode_offset_seconds = static_cast<double>(frames) / p.timecode_frame_rate;
  p.timecode_drop_frame = drop;
  return true;
}

// Converts a sample count since midnight into a timecode: 172800000 samples at 48000 Hz are 3600
// s, which at 25 fps is 90000 frames, or 01:00:00:00. Without a usable sample rate the count means
// nothing, so `p` stays untouched.
bool apply_bwf(std::string_view text, std::int64_t n, MediaProbe& p) {
  auto tag = metadata_value(text, "time_reference");
  if (!tag) return false;
  auto reference = parse_unsigned<std::uint64_t>(*tag);
  if (!reference) return false;
  auto rate = parse_sample_rate(text);
  if (!rate) return false;

  const double seconds = static_cast<double>(*reference) / static_cast<double>(*rate);
  const double counted = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
  const double total_d = std::round(p.timecode_frame_rate * counted);
  // Converting a double beyond the range of uint64 is undefined, so huge references are clamped
  // first.
  const std::uint64_t total = total_d >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(total_d);
  const auto un = static_cast<std::uint64_t>(n);
  const std::uint64_t whole = total / un;
  p.timecode = two_digits(whole / 3600, (whole / 60) % 60, whole % 60, total % un, ':');
  p.timecode_source = "bwf";
  // The offset keeps the unrounded seconds; only the printed timecode is rounded to a frame.
  p.timecode_offset_seconds = seconds;
  p.timecode_drop_frame = false;
  return true;
}

// "  Stream #0:0: Audio: pcm_s16le ...", "  Stream #0:1[0x2](und): Video: h264 ...".
void apply_streams(std::string_view text, MediaProbe& p) {
  for_each_line(text, [&](std::string_view line) {
    const std::string_view trimmed = util::text::trim_ascii(line);
    if (!trimmed.starts_with("Stream #")) return false;
    if (trimmed.find(": Audio: ") != std::string_view::npos) p.has_audio = true;
    const auto video = trimmed.find(": Video: ");
    // ffmpeg can open plain text as "ansi" video, which must not count as a picture.
    if (video != std::string_view::npos && !trimmed.substr(video + 9).starts_with("ansi")) p.has_video = true;
    return false;
  });
}

}  // namespace

MediaProbe parse_probe_output(std::string_view text) {
  MediaProbe p;
  apply_streams(text, p);
  p.duration_seconds = parse_duration(text);
  // Must come before the timecode steps, which divide or multiply by this rate. `n` is the whole
  // number of frames per counted second, kept at 1 or more because it is also a divisor.
  p.timecode_frame_rate = parse_frame_rate(text);
  const auto rounded = static_cast<std::int64_t>(std::round(p.timecode_frame_rate));
  const std::int64_t n = rounded < 1 ? 1 : rounded;
  if (!apply_smpte(text, rounded, n, p)) apply_bwf(text, n, p);
  return p;
}

Result<MediaProbe> probe_media(const std::string& path) {
  return probe_media(path, util::runtime::deadline_in(kProbeDeadline));
}

Result<MediaProbe> probe_media(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(path), ec)) {
    return err(fmt::format("input file not found: {}", path));
  }
  // The stream and duration lines are printed at info level; a quieter level would leave nothing
  // to parse.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "info", "-nostdin"};
  for (auto& a : media::ffmpeg_input_args(path)) args.push_back(std::move(a));
  auto cmd = TRY(media::ffmpeg_command(std::move(args)));
  cmd.stdout_mode = util::Stdio::null;

  util::RunOptions options;
  options.deadline = deadline;
  options.capture_stderr = true;
  options.max_output = 1024 * 1024;  // a header description is a few kilobytes
  options.kill_grace = std::chrono::milliseconds(0);  // nothing to save: kill at once
  auto out = util::run_apart(cmd, options);

  std::string failure;
  if (!out) {
    if (out.error().kind == util::RunFailure::Kind::spawn)
      return err("ffmpeg sidecar spawn failed: " + out.error().text);
    failure = out.error().text;
  } else if (out->timed_out) {
    failure = fmt::format("ffmpeg did not read the file header within {} s", kProbeDeadline.count());
  }
  if (!failure.empty()) {
    TLOG_WARN(kLogTarget, "media probe gave up", {"path", path}, {"error", failure});
    return err(failure);
  }
  // The exit status is not consulted, so a file ffmpeg could not make sense of still succeeds
  // here, with no duration and no streams. Callers must look at the fields.
  return parse_probe_output(out->stderr_data);
}

// Gives one item per path, in the order given and with duplicates kept. A failed probe leaves null
// and the loop goes on.
nlohmann::ordered_json probe_media_durations(const std::vector<std::string>& paths,
                                             const util::runtime::CancellationToken& cancel,
                                             util::runtime::Deadline deadline) {
  auto result = nlohmann::ordered_json::array();
  for (const auto& path : paths) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["path"] = path;
    item["duration_s"] = nullptr;
    // The files are the user's, maybe on a mount that stopped answering.
    auto probe = util::outside::run_result(
        "probe the media", [path] { return probe_media(path); }, cancel, deadline, kProbeDeadline + kProbeThreadSlack);
    if (!probe) {
      TLOG_DEBUG(kLogTarget, "duration probe failed", {"path", path}, {"error", probe.error()});
    } else if (probe->duration_seconds) {
      item["duration_s"] = *probe->duration_seconds;
    }
    result.push_back(std::move(item));
  }
  return result;
}

}  // namespace talvora_offline_lib::jobs
