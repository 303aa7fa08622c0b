#pragma once
// The Parakeet feature front end: 128 normalised log-mel bands per 10 ms frame, from 16 kHz mono
// samples (pre-emphasis, 25 ms Hann windows every 10 ms, a 512-point power spectrum, a Slaney-scale
// triangular filter bank with area normalisation, the logarithm, and per-band normalisation).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/fft.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {

inline constexpr std::size_t kMelBands = 128;
inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kFftBins = kFftSize / 2 + 1;  // 257
inline constexpr std::size_t kWindowLength = 400;
inline constexpr std::size_t kHop = 160;
inline constexpr std::size_t kMargin = 256;

struct FeatureTables {
  FeatureTables();
  std::vector<float> window;  // 400 values, symmetric Hann
  std::vector<float> mel;     // 128 × 257, row-major
  // Each mel row is zero outside [mel_begin[r], mel_end[r]): the product skips the zeros.
  std::vector<std::size_t> mel_begin, mel_end;
  RealFft512 fft;
};

struct Features {
  std::vector<float> values;  // 128 × frames, row-major (band, frame)
  std::size_t frames = 0;
};

// Needs at least 2 samples. frames = n / 160 + 1; bands are normalised when there are at least 2 frames.
Features parakeet_features(const FeatureTables& tables, std::span<const float> samples);

}  // namespace talvora_offline_lib::pipeline::stt::parakeet
