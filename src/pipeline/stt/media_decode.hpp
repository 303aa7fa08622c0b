#pragma once
// Media files to 16 kHz mono float samples through ffmpeg, with quiet recordings amplified so the
// speech models hear a usable level.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::stt {

struct DecodedAudio {
  std::vector<float> samples;
  double duration_s = 0.0;
  float peak_abs = 0.0f;  // after the gain
  std::uint64_t decode_ms = 0;
};

// Errors: "input file not found: {path}", "ffmpeg sidecar spawn failed: {cause}",
// "ffmpeg exited with status {code}: {stderr}", "ffmpeg produced an odd byte count ({n}) — not a
// multiple of 4".
Result<DecodedAudio> decode_to_f32(const std::filesystem::path& media);

// Lifts quiet audio so its 99th-percentile level reaches 0.7, without letting the peak clip much and
// by at most 30×. Returns the gain applied (1.0 when nothing changed).
float normalize_gain(std::vector<float>& samples);

}  // namespace talvora_offline_lib::pipeline::stt
