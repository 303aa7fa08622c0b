#pragma once
// Log mel filter-bank features for the speaker-embedding model: 25 ms Hamming frames every 10 ms on
// samples scaled to the 16-bit range, DC removal and pre-emphasis per frame, 80 triangular mel
// filters from 20 Hz to 8 kHz over a 512-point power spectrum, and mean normalisation per slice.
#include <cstddef>
#include <span>
#include <vector>

#include "pipeline/fft.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::diarization::pyannote {

inline constexpr std::size_t kFbankBins = 80;
inline constexpr std::size_t kFbankFrameLength = 400;  // 25 ms
inline constexpr std::size_t kFbankFrameShift = 160;   // 10 ms
inline constexpr std::size_t kFbankPowerBins = 256;    // FFT bins 0 … 255 (the 8 kHz bin is not used)

// Built once per backend load; read-only afterwards.
struct FbankTables {
  FbankTables();
  std::vector<float> window;  // 400 values: 0.54 − 0.46·cos(2πn/399)
  std::vector<float> mel;     // 80 × 256, row-major: filter i's weight of FFT bin j (j × 31.25 Hz)
  // Filter i's weights are zero outside bins [mel_first[i], mel_last[i]); summing only those bins
  // gives the same energies as the full rows.
  std::vector<std::size_t> mel_first;
  std::vector<std::size_t> mel_last;
  RealFft512 fft;
};

// Number of feature frames for n samples: ⌊(n − 400) / 160⌋ + 1, or 0 when n < 400.
constexpr std::size_t fbank_frame_count(std::size_t n) {
  return n < kFbankFrameLength ? 0 : (n - kFbankFrameLength) / kFbankFrameShift + 1;
}

// Frames × 80 features, frame-major, mean-normalised per bin over the slice. Samples after the last
// whole frame are not used. Fails with "audio slice too short for fbank ({} samples)" when fewer
// than 400 samples are given.
Result<std::vector<float>> fbank_features(const FbankTables& tables, std::span<const float> samples);

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
