/*
 * Turns audio samples into log mel energies, one row per frame. The constructor computes the
 * window and filter weights once, and the feature function only reads them, frame by frame, before
 * a last pass over the whole slice centres each mel bin.
 */
#include "pipeline/diarization/pyannote/fbank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace talvora_offline_lib::pipeline::diarization::pyannote {

namespace {

constexpr double kMelLow = 31.748642;  // mel of 20 Hz
constexpr double kMelStep = 34.67024;  // 81 steps reach the mel of 8 kHz
constexpr double kBinHz = 16000.0 / static_cast<double>(RealFft512::kSize);  // 31.25 Hz
constexpr float kPreEmphasis = 0.97f;
constexpr float kInputScale = 32768.0f;
constexpr float kLogFloor = 1.1920929e-7f;  // 2⁻²³

double mel_of(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

}  // namespace

// Filters are evenly spaced in mel, each starting at the centre of the one before. Filter 0 spans
// mel 31.75 to 101.09 with its peak at 66.42: bin 1 (31.25 Hz, mel 49.22) weighs about 0.50 and
// bin 2 (mel 96.38) about 0.14, so its range is [1, 3).
FbankTables::FbankTables()
    : window(kFbankFrameLength), mel(kFbankBins * kFbankPowerBins, 0.0f), mel_first(kFbankBins), mel_last(kFbankBins) {
  for (std::size_t i = 0; i < kFbankFrameLength; ++i)
    window[i] = static_cast<float>(
        0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kFbankFrameLength - 1)));
  for (std::size_t f = 0; f < kFbankBins; ++f) {
    const double left = kMelLow + kMelStep * static_cast<double>(f);
    const double centre = left + kMelStep;
    const double right = centre + kMelStep;
    std::size_t first = kFbankPowerBins, last = 0;
    for (std::size_t j = 0; j < kFbankPowerBins; ++j) {
      const double m = mel_of(static_cast<double>(j) * kBinHz);
      if (!(left < m && m < right)) continue;
      const double w = m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre);
      mel[f * kFbankPowerBins + j] = static_cast<float>(w);
      first = std::min(first, j);
      last = j + 1;
    }
    // A filter that catches no bin still has `first` at 256 and `last` at 0; the minimum turns
    // that into the empty range [0, 0).
    mel_first[f] = std::min(first, last);
    mel_last[f] = last;
  }
}

Result<std::vector<float>> fbank_features(const FbankTables& tables, std::span<const float> samples) {
  if (samples.size() < kFbankFrameLength)
    return err(fmt::format("audio slice too short for fbank ({} samples)", samples.size()));
  const std::size_t frames = fbank_frame_count(samples.size());
  if (frames == 0) return err(std::string("features must contain at least 1 frame"));

  std::vector<float> features(frames * kFbankBins);
  std::array<float, kFbankFrameLength> x{};
  // Frames fill only the first 400 of the 512 entries; the zero initialisation pads the rest.
  std::array<float, RealFft512::kSize> padded{};
  std::array<float, RealFft512::kBins> power{};
  for (std::size_t k = 0; k < frames; ++k) {
    const float* from = samples.data() + k * kFbankFrameShift;
    float sum = 0.0f;
    for (std::size_t i = 0; i < kFbankFrameLength; ++i) {
      x[i] = from[i] * kInputScale;
      sum += x[i];
    }
    const float mean = sum / static_cast<float>(kFbankFrameLength);
    for (float& v : x) v -= mean;
    // From the top down, so each step still sees the unchanged previous sample.
    for (std::size_t i = kFbankFrameLength - 1; i > 0; --i) x[i] -= kPreEmphasis * x[i - 1];
    // The first sample has no predecessor, so it stands in for its own and keeps 3% of its value.
    // This comes after the loop because x[1] needs the unchanged x[0].
    x[0] -= kPreEmphasis * x[0];
    for (std::size_t i = 0; i < kFbankFrameLength; ++i) padded[i] = x[i] * tables.window[i];
    tables.fft.power_spectrum(padded, power);

    float* out = features.data() + k * kFbankBins;
    for (std::size_t f = 0; f < kFbankBins; ++f) {
      const float* weights = tables.mel.data() + f * kFbankPowerBins;
      float energy = 0.0f;
      for (std::size_t j = tables.mel_first[f]; j < tables.mel_last[f]; ++j) energy += weights[j] * power[j];
      // The floor keeps silence finite: zero energy gives about -15.94 instead of minus infinity.
      out[f] = std::log(std::max(energy, kLogFloor));
    }
  }

  // A constant gain only adds an offset to each log energy, which this subtraction removes
  // wherever the floor did not apply. A slice of a single frame comes out as all zeros.
  for (std::size_t f = 0; f < kFbankBins; ++f) {
    double sum = 0.0;
    for (std::size_t k = 0; k < frames; ++k) sum += features[k * kFbankBins + f];
    const float mean = static_cast<float>(sum / static_cast<double>(frames));
    for (std::size_t k = 0; k < frames; ++k) features[k * kFbankBins + f] -= mean;
  }
  return features;
}

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
