#pragma once
// The Sortformer front end: 128 natural-log mel energies per 10 ms frame of 16 kHz mono samples
// (pre-emphasis, a 400-point Hann taper inside a 512-sample frame centred on the hop, a 512-point
// power spectrum, a Slaney-scale area-normalised filter bank), with the window and the filter
// weights held at bfloat16 precision as the model was trained with. No normalisation.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/fft.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::diarization::sortformer {

inline constexpr std::size_t kMelBins = 128;
inline constexpr std::size_t kFftBins = RealFft512::kBins;  // 257
inline constexpr std::size_t kFrameSpan = RealFft512::kSize;  // 512 samples per frame
inline constexpr std::size_t kHop = 160;                     // 10 ms
inline constexpr std::size_t kFrameLead = 256;               // frame f starts at f × 160 − 256

// `value` rounded to the nearest bfloat16 (ties to even), kept as a float with zero low 16 bits.
float round_to_bf16(float value);

// The 128 × 257 filter bank, row-major (mel bin, FFT bin).
std::vector<float> sortformer_mel_filterbank();
// The 512-point analysis window: the Hann taper at positions 56..455, zeros elsewhere.
std::vector<float> sortformer_analysis_window();

// The tables built once per engine.
struct SortformerFrontEnd {
  SortformerFrontEnd();
  std::vector<float> filterbank;  // 128 × 257
  std::vector<float> window;      // 512
  // Each filter row is zero outside [band_begin[r], band_end[r]): the projection skips the zeros.
  std::vector<std::size_t> band_begin, band_end;
  RealFft512 fft;
};

// Frames of a recording of n samples: n / 160 + 1.
inline std::size_t sortformer_frame_count(std::size_t n_samples) { return n_samples / kHop + 1; }

// The features of frames a..b (b exclusive) of the whole recording `samples`: (b − a) rows × 128,
// row-major (frame, mel bin). Reads only the samples those frames cover (and one before, so the
// pre-emphasis matches the whole signal's). Fails with "Audio processing error: frame range {}..{}
// is outside the {} frames of the recording" when a > b or b > n / 160 + 1.
Result<std::vector<float>> sortformer_features(std::span<const float> samples, std::size_t a, std::size_t b,
                                               const SortformerFrontEnd& front_end);

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
