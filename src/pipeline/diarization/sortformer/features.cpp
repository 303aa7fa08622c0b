/*
 * Computes log-mel rows for any range of frames straight from the recording's samples. The front
 * end's constructor builds the filter bank and the window once and notes where each filter row is
 * non-zero; sortformer_features only reads these tables. It pre-emphasises the samples the range
 * touches, then windows each frame, takes its power spectrum and projects that onto the filters.
 * Frame positions count from the start of the recording, so a range gives the same rows as a run
 * over the whole recording would.
 */
#include "pipeline/diarization/sortformer/features.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "pipeline/diarization/sortformer/errors.hpp"

namespace talvora_offline_lib::pipeline::diarization::sortformer {
namespace {

constexpr double kSampleRate = 16000.0;
constexpr float kPreEmphasis = -0.97f;
// Keeps the logarithm finite for silence: zero energy gives ln(2^-24), about -16.64.
constexpr float kLogGuard = 5.9604644775390625e-8f;  // 2^-24

// Slaney mel scale: linear below 1000 Hz (200/3 Hz per mel), logarithmic above.
constexpr double kMelMax = 45.245640471924965;  // 8000 Hz
constexpr double kMelBreak = 14.999999999999998;  // 1000 Hz
constexpr double kHzPerMel = 66.66666666666667;
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27

constexpr std::size_t kTaper = 400;                            // 25 ms
constexpr std::size_t kTaperStart = (kFrameSpan - kTaper) / 2;  // 56

// Both branches meet at the break; the top of the scale gives 1000 × exp(30.2456 × 0.068752) =
// 8000 Hz, half the sample rate.
double mel_to_hz(double mel) {
  return mel < kMelBreak ? kHzPerMel * mel : 1000.0 * std::exp((mel - kMelBreak) * kLogStep);
}

}  // namespace

float round_to_bf16(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // The sum carries into the kept half when the dropped half is above 0x8000, or equal to it with
  // an odd kept half. For a dropped half of 0x8000, an even kept half reaches 0xFFFF and stays, an
  // odd one reaches 0x10000 and goes up.
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  return std::bit_cast<float>(bits & 0xFFFF0000u);
}

std::vector<float> sortformer_mel_filterbank() {
  // Filter i rises from edge i to its peak at edge i + 1 and falls to edge i + 2, so 128 filters
  // need 130 edges.
  double edges[kMelBins + 2];
  for (std::size_t i = 0; i < kMelBins + 2; ++i)
    edges[i] = mel_to_hz(static_cast<double>(i) * kMelMax / static_cast<double>(kMelBins + 1));

  std::vector<float> bank(kMelBins * kFftBins, 0.0f);
  for (std::size_t i = 0; i < kMelBins; ++i) {
    // A triangle of height 2 / width has area 1, so wide high-frequency filters do not outweigh
    // narrow ones.
    const float area = static_cast<float>(2.0 / (edges[i + 2] - edges[i]));
    for (std::size_t k = 0; k < kFftBins; ++k) {
      const double hz = static_cast<double>(k) * kSampleRate / static_cast<double>(kFrameSpan);
      const double rise = (hz - edges[i]) / (edges[i + 1] - edges[i]);
      const double fall = (edges[i + 2] - hz) / (edges[i + 2] - edges[i + 1]);
      // The lower of the two slopes is the triangle; it is negative outside the outer edges, where
      // the weight becomes 0.
      const float weight = static_cast<float>(std::max(0.0, std::min(rise, fall)));
      bank[i * kFftBins + k] = round_to_bf16(weight * area);
    }
  }
  return bank;
}

std::vector<float> sortformer_analysis_window() {
  std::vector<float> window(kFrameSpan, 0.0f);
  for (std::size_t n = 0; n < kTaper; ++n) {
    // Dividing by 399 makes the taper symmetric, with 0 at its first and last point.
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(kTaper - 1));
    window[kTaperStart + n] = round_to_bf16(static_cast<float>(w));
  }
  return window;
}

SortformerFrontEnd::SortformerFrontEnd()
    : filterbank(sortformer_mel_filterbank()), window(sortformer_analysis_window()) {
  band_begin.assign(kMelBins, 0);
  band_end.assign(kMelBins, 0);
  for (std::size_t r = 0; r < kMelBins; ++r) {
    const float* row = filterbank.data() + r * kFftBins;
    std::size_t begin = kFftBins, end = 0;
    for (std::size_t k = 0; k < kFftBins; ++k) {
      if (row[k] == 0.0f) continue;
      begin = std::min(begin, k);
      end = k + 1;
    }
    // A row without any weight gets the empty range 0..0, so the projection loop skips it.
    band_begin[r] = begin < end ? begin : 0;
    band_end[r] = end;
  }
}

Result<std::vector<float>> sortformer_features(std::span<const float> x, std::size_t a, std::size_t b,
                                               const SortformerFrontEnd& fe) {
  const std::size_t n = x.size();
  const std::size_t frames = sortformer_frame_count(n);
  if (a > b || b > frames)
    return err(sortformer_error(SortformerErrorKind::AudioProcessing,
                                fmt::format("frame range {}..{} is outside the {} frames of the recording", a, b, frames)));
  std::vector<float> out((b - a) * kMelBins);
  // Also keeps b - 1 below from wrapping round when b is 0.
  if (a == b) return out;

  // Pre-emphasis over just the samples these frames touch: [lo, hi).
  const std::size_t lo = a * kHop > kFrameLead ? a * kHop - kFrameLead : 0;
  const std::size_t hi = std::min(n, (b - 1) * kHop + kFrameSpan - kFrameLead);
  // Empty only for a recording without samples, which still has frame 0; its values are then all
  // the log of the guard.
  std::vector<float> y(hi > lo ? hi - lo : 0);
  for (std::size_t i = lo; i < hi; ++i) {
    float v = x[i];
    if (i > 0) v = x[i] + kPreEmphasis * x[i - 1];
    y[i - lo] = v;
  }

  float buffer[kFrameSpan];
  float power[kFftBins];
  for (std::size_t f = a; f < b; ++f) {
    // Frame f covers samples f × 160 − 256 .. f × 160 + 255; outside the recording counts as 0.
    const auto first = static_cast<std::int64_t>(f * kHop) - static_cast<std::int64_t>(kFrameLead);
    std::fill(std::begin(buffer), std::end(buffer), 0.0f);
    // Only the taper's positions are filled, as the window is zero elsewhere. The index is signed
    // because frame 0 starts at -256: its taper covers samples -200..199, and the negative ones
    // stay 0.
    for (std::size_t j = kTaperStart; j < kTaperStart + kTaper; ++j) {
      const std::int64_t idx = first + static_cast<std::int64_t>(j);
      if (idx < 0 || idx >= static_cast<std::int64_t>(hi)) continue;
      buffer[j] = y[static_cast<std::size_t>(idx) - lo] * fe.window[j];
    }
    fe.fft.power_spectrum(buffer, power);
    float* row = out.data() + (f - a) * kMelBins;
    for (std::size_t r = 0; r < kMelBins; ++r) {
      const float* weights = fe.filterbank.data() + r * kFftBins;
      float energy = 0.0f;
      for (std::size_t k = fe.band_begin[r]; k < fe.band_end[r]; ++k) energy += weights[k] * power[k];
      row[r] = std::log(energy + kLogGuard);
    }
  }
  return out;
}

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
