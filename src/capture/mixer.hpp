#pragma once
// The per-sample mix step shared by both recording paths: system-speech tracker, crosstalk gate on
// the microphone, sum, and a soft limiter above 0.8 that approaches 1 without reaching it. mix_block
// runs the same step over a block with the running state held in registers.
#include "capture/gate.hpp"
#include "capture/sysvad_tracker.hpp"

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

inline float mix_sample(CrosstalkGate& gate, SysVadTracker& tracker, float mic, float system) {
  tracker.step(system);
  const float g = crosstalk_gate(gate, mic, system);
  return soft_limit(system + g);
}

// out[i] = mix_sample of mic[i] and system[i], each 0.0 past the end of its side (gate.cpp).
void mix_block(CrosstalkGate& gate, SysVadTracker& tracker, std::span<const float> mic, std::span<const float> system,
               std::span<float> out);

}  // namespace talvora_offline_lib::capture
