#pragma once
// The per-sample mix step shared by both recording paths: system-speech tracker, crosstalk gate on
// the microphone, sum, and a soft limiter above 0.8 that approaches 1 without reaching it. mix_block
// runs the same step over a block with the running state held in registers.
#include "capture/gate.hpp"
#include "capture/sysvad_tracker.hpp"

#include <cmath>
#include <cstddef>
#include <span>

namespace talvora_offline_lib::capture {

inline float soft_limit(float y) {
  const float mag = y < 0 ? -y : y;
  if (!(mag > 0.8f)) return y;  // NaN stays NaN
  const float h = 1.0f - 0.8f;
  const float e = mag - 0.8f;
  const float r = e / (e + h);
  const float out = 0.8f + h * (r < 1.0f ? r : 1.0f);
  return y < 0 ? -out : out;
}

// The level meter's root mean square of n samples (0 for none). Eight running sums, so the loop is
// not held up by one long chain of additions (and vectorises).
inline float block_rms(const float* v, std::size_t n) {
  if (n == 0) return 0.0f;
  float s[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t k = 0; k < 8; ++k) s[k] += v[i + k] * v[i + k];
  float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) sum += v[i] * v[i];
  return std::sqrt(sum / static_cast<float>(n));
}

inline float mix_sample(CrosstalkGate& gate, SysVadTracker& tracker, float mic, float system) {
  tracker.step(system);
  const float g = crosstalk_gate(gate, mic, system);
  return soft_limit(system + g);
}

// out[i] = mix_sample of mic[i] and system[i], each 0.0 past the end of its side (gate.cpp).
void mix_block(CrosstalkGate& gate, SysVadTracker& tracker, std::span<const float> mic, std::span<const float> system,
               std::span<float> out);

}  // namespace talvora_offline_lib::capture
