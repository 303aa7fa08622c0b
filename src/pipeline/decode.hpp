#pragma once
// Media files to 16 kHz mono float samples through ffmpeg, with quiet recordings amplified so the
// speech models hear a usable level. The job paths decode through decode_with_cancel, which ends the
// ffmpeg child as soon as the job is cancelled.
//
//   DecodedAudio audio = TRY(decode_with_cancel(job.path, job.cancel));
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pipeline {

inline constexpr std::uint32_t kDecodeSampleRate = 16000;

struct DecodedAudio {
  std::vector<float> samples;  // mono, 16 kHz, finite, within [-1, 1] once the gain is applied
  double duration_s = 0.0;
  std::uint32_t sample_rate = kDecodeSampleRate;
  float peak_abs = 0.0f;  // after the gain
  std::uint64_t decode_ms = 0;
};

// Errors: "input file not found: {path}", "ffmpeg sidecar spawn failed: {cause}",
// "ffmpeg exited with status {code}: {stderr}", "ffmpeg produced an odd byte count ({n}) — not a
// multiple of 4". Runs ffmpeg on the blocking pool, never on the caller's task thread.
Result<DecodedAudio> decode_to_f32(const std::filesystem::path& media);

// decode_to_f32 raced against the job's token: "cancelled" as soon as the token fires (the ffmpeg
// child is killed and reaped, its partial output dropped), else the decode's own error text.
Result<DecodedAudio> decode_with_cancel(const std::filesystem::path& media,
                                        const util::runtime::CancellationToken& cancel);

// The ffmpeg arguments that decode [start, end) seconds of the file, seeking in the input first:
// the start as max(start, 0) and the length as max(end - start, 0), each with three decimals (a
// start that is not a number counts as 0); the input named as every ffmpeg call names it.
std::vector<std::string> span_decode_arguments(const std::filesystem::path& media, double start, double end);

// One span of the file at 16 kHz mono, the samples as ffmpeg wrote them (no gain). Errors as
// decode_to_f32.
Result<DecodedAudio> decode_media_span(const std::filesystem::path& media, double start, double end);

// Float codecs can carry NaN and infinities; the models and the gain step need finite samples.
// Replaces each of them with 0 and returns how many there were.
std::size_t zero_non_finite(std::vector<float>& samples);

// Lifts quiet audio so its 99th-percentile level reaches 0.7, without letting the peak clip much and
// by at most 30×. Returns the gain applied (1.0 when nothing changed).
float normalize_gain(std::vector<float>& samples);

}  // namespace talvora_offline_lib::pipeline
