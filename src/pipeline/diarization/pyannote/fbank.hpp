#pragma once
// Kaldi-style log mel filter-bank features for the speaker-embedding model: 25 ms Hamming windows
// every 10 ms, 80 triangular mel filters from 20 Hz to 8 kHz over a 512-point power spectrum.
#include <cstddef>
#include <span>
#include <vector>

#include "pipeline/fft.hpp"

namespace talvora_offline_lib::pipeline::diarization::pyannote {

inline constexpr std::size_t kFbankBins = 80;

// Built once per backend load; read-only afterwards.
struct FbankTables {
  FbankTables();
  std::vector<float> window;  // 400 values: 0.54 − 0.46·cos(2πn/399)
  std::vector<float> mel;     // 80 × 256, row-major
  RealFft512 fft;
};

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
