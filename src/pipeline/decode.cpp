// GCC 12 at -O3 takes the blocking-pool task's result (a std::expected holding the sample vector)
// for memory that was never allocated on the heap: a false positive that the Release build's
// warnings-as-errors would otherwise stop on.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#include "pipeline/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "media/ffmpeg.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr std::string_view kDecodeTarget = "talvora_offline_lib::pipeline::decode";
// Between SIGTERM and SIGKILL when a job is cancelled: ffmpeg has nothing worth finishing.
constexpr std::chrono::milliseconds kCancelGrace{200};
// The longest a whole file's decode may take: ffmpeg reads a long recording at many times its
// speed, so only media that stopped answering (a network folder gone away) comes near it.
constexpr std::chrono::hours kDecodeLimit{1};
constexpr double kSampleRateF = kDecodeSampleRate;

float peak_of(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float s : samples)
    if (std::fabs(s) > peak) peak = std::fabs(s);  // NaN compares false and is skipped
  return peak;
}

}  // namespace

float normalize_gain(std::vector<float>& samples) {
  const std::size_t n = samples.size();
  if (n == 0) return 1.0f;
  const float peak = peak_of(samples);

  std::array<std::uint32_t, 1024> histogram{};
  for (float s : samples) {
    const float level = std::min(std::fabs(s), 1.0f);
    const auto bin = std::isnan(level) ? 0u : static_cast<std::uint32_t>(1023.0f * level);
    ++histogram[bin];
  }
  const auto target = static_cast<std::uint64_t>(std::ceil(0.99 * static_cast<double>(n)));
  std::uint64_t running = 0;
  std::optional<std::size_t> p99_bin;
  for (std::size_t b = 0; b < histogram.size(); ++b) {
    running += histogram[b];
    if (running >= target) {
      p99_bin = b;
      break;
    }
  }
  if (!p99_bin) return 1.0f;
  const float p99 = static_cast<float>(*p99_bin) / 1023.0f;
  if (p99 >= 0.3f || p99 <= 0.000001f) return 1.0f;

  const float peak_gain = peak > 0.000001f ? 0.99f / peak : 30.0f;
  const float gain = std::clamp(std::min(0.7f / p99, peak_gain), 1.0f, 30.0f);
  if (gain > 1.0f)
    for (float& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
  return gain;
}

std::size_t zero_non_finite(std::vector<float>& samples) {
  std::size_t replaced = 0;
  for (float& s : samples) {
    if (!std::isfinite(s)) {
      s = 0.0f;
      ++replaced;
    }
  }
  return replaced;
}

namespace {

std::string seconds_arg(double s) { return fmt::format("{:.3f}", std::isnan(s) ? 0.0 : std::max(s, 0.0)); }

// A span's samples are handed over as ffmpeg wrote them; a whole file's are lifted when quiet.
Result<DecodedAudio> decode_file(const std::filesystem::path& media, const util::runtime::CancellationToken& cancel,
                                 const std::optional<std::pair<double, double>>& span = std::nullopt) {
  // The media may lie outside the data folder, on a mount that stopped answering: the look runs on
  // a thread of its own and ends with the job's cancel.
  const auto found = TRY(util::outside::stat(media.string(), cancel, util::runtime::kNoDeadline, "the job was cancelled"));
  if (!found || !found->is_regular()) return err(fmt::format("input file not found: {}", media.string()));
  const auto started = std::chrono::steady_clock::now();

  std::vector<std::string> args;
  if (span) {
    args = span_decode_arguments(media, span->first, span->second);
  } else {
    args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    for (auto& a : media::ffmpeg_input_args(media)) args.push_back(std::move(a));
    for (const char* a : {"-vn", "-f", "f32le", "-ac", "1", "-ar", "16000", "pipe:1"}) args.emplace_back(a);
  }
  util::ProcessCommand cmd = TRY(media::ffmpeg_command(std::move(args)));

  util::RunOptions options;
  options.cancel = cancel;
  options.deadline = util::runtime::deadline_in(kDecodeLimit);
  options.kill_grace = kCancelGrace;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.max_output = std::numeric_limits<std::size_t>::max();
  auto out = TRY_CTX(util::run(cmd, std::move(options)), "ffmpeg sidecar spawn failed");
  if (out.cancelled) return err("cancelled");
  if (out.timed_out)
    return err(fmt::format("ffmpeg did not finish reading {} within {} minutes", media.string(),
                           std::chrono::duration_cast<std::chrono::minutes>(kDecodeLimit).count()));
  if (!out.status.success())
    return err(fmt::format("ffmpeg exited with status {}: {}", out.status.code.value_or(-1), out.stderr_data));
  if (out.stdout_data.size() % 4 != 0)
    return err(fmt::format("ffmpeg produced an odd byte count ({}) — not a multiple of 4", out.stdout_data.size()));

  DecodedAudio audio;
  audio.samples.resize(out.stdout_data.size() / 4);
  if (!audio.samples.empty()) std::memcpy(audio.samples.data(), out.stdout_data.data(), out.stdout_data.size());
  out.stdout_data = {};
  const std::size_t non_finite = zero_non_finite(audio.samples);
  if (non_finite > 0)
    TLOG_WARN(kDecodeTarget, "decoded audio held non-finite samples; they were set to 0", {"path", media},
              {"count", non_finite});
  audio.duration_s = static_cast<double>(audio.samples.size()) / kSampleRateF;
  const float original_peak = peak_of(audio.samples);
  if (span) {
    audio.peak_abs = original_peak;
    return audio;
  }
  const float gain = normalize_gain(audio.samples);
  audio.peak_abs = gain > 1.0f ? std::min(original_peak * gain, 1.0f) : original_peak;
  audio.decode_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  TLOG_INFO(kDecodeTarget, "decode complete", {"path", media}, {"samples", audio.samples.size()},
            {"duration_s", audio.duration_s}, {"original_peak_abs", static_cast<double>(original_peak)},
            {"normalize_gain", static_cast<double>(gain)}, {"peak_abs", static_cast<double>(audio.peak_abs)},
            {"decode_ms", audio.decode_ms});
  return audio;
}

}  // namespace

std::vector<std::string> span_decode_arguments(const std::filesystem::path& media, double start, double end) {
  const double length = end - start;
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", seconds_arg(start)};
  for (auto& a : media::ffmpeg_input_args(media)) args.push_back(std::move(a));
  args.emplace_back("-t");
  args.push_back(seconds_arg(length));
  for (const char* a : {"-vn", "-f", "f32le", "-ac", "1", "-ar", "16000", "-"}) args.emplace_back(a);
  return args;
}

Result<DecodedAudio> decode_media_span(const std::filesystem::path& media, double start, double end) {
  return util::runtime::run_blocking("decode span", [&] {
    return decode_file(media, util::runtime::CancellationToken::never(), std::pair{start, end});
  });
}

Result<DecodedAudio> decode_to_f32(const std::filesystem::path& media) {
  return decode_with_cancel(media, util::runtime::CancellationToken::never());
}

Result<DecodedAudio> decode_with_cancel(const std::filesystem::path& media,
                                        const util::runtime::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return err("cancelled");
  // ffmpeg is read to its end on the blocking pool, so a command thread never waits on a decode.
  auto decoded = util::runtime::run_blocking("decode", [&] { return decode_file(media, cancel); });
  // A decode that finished just as the token fired is still a cancelled job.
  if (cancel.is_cancelled()) return err("cancelled");
  return decoded;
}

}  // namespace talvora_offline_lib::pipeline
