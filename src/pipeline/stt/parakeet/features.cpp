/*
 * Computes normalised log-mel features from samples. The FeatureTables constructor does the fixed
 * work once: the window, the filter weights and the range of non-zero weights per band.
 * parakeet_features then filters and pads the samples, takes each frame through window, power
 * spectrum, filter bank and logarithm, and finally rescales each band over the whole clip. Because
 * of that last pass, a frame's values depend on the rest of the clip.
 */
#include "pipeline/stt/parakeet/features.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvora_offline_lib::pipeline::stt::parakeet {
namespace {

constexpr float kPreEmphasis = 0.97f;
constexpr float kLogGuard = 5.9604644775390625e-8f;  // 2^-24
constexpr double kNormGuard = 1e-5;

// Slaney mel scale: linear below 1000 Hz (200/3 Hz per mel), logarithmic above.
constexpr double kMelMax = 45.245640471924965;  // 8000 Hz
constexpr double kMelBreak = 14.999999999999998;
constexpr double kHzPerMel = 66.66666666666667;
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27
constexpr double kTopEdge = 7999.999999999998;

std::vector<float> hann_window() {
  std::vector<float> w(kWindowLength);
  const float two_pi = 2.0f * std::numbers::pi_v<float>;
  for (std::size_t k = 0; k < kWindowLength; ++k)
    w[k] = 0.5f - 0.5f * std::cos(two_pi * static_cast<float>(k) / static_cast<float>(kWindowLength - 1));
  return w;
}

void build_mel(FeatureTables& t) {
  double edges[kMelBands + 2];
  for (std::size_t j = 0; j <= kMelBands; ++j) {
    const double m = static_cast<double>(j) * kMelMax / static_cast<double>(kMelBands + 1);
    // Both branches give 1000 Hz at the break, so the edges rise without a jump. One step is
    // 45.2456 / 129 = 0.3507 mel, which puts the first edges at 0, 23.38 and 46.77 Hz.
    edges[j] = m < kMelBreak ? m * kHzPerMel : 1000.0 * std::exp((m - kMelBreak) * kLogStep);
  }
  edges[kMelBands + 1] = kTopEdge;

  t.mel.assign(kMelBands * kFftBins, 0.0f);
  t.mel_begin.assign(kMelBands, 0);
  t.mel_end.assign(kMelBands, 0);
  for (std::size_t r = 0; r < kMelBands; ++r) {
    const float area = static_cast<float>(2.0 / (edges[r + 2] - edges[r]));
    const double rise = edges[r + 1] - edges[r];
    const double fall = edges[r + 2] - edges[r + 1];
    std::size_t begin = kFftBins, end = 0;
    for (std::size_t k = 0; k < kFftBins; ++k) {
      const double hz = static_cast<double>(k) * 16000.0 / static_cast<double>(kFftSize);
      // Bins are 31.25 Hz apart, so band 0 catches only bin 1: min(31.25 / 23.38, 15.52 / 23.38) =
      // 0.664, and its range becomes [1, 2).
      const double tri = std::max(0.0, std::min((hz - edges[r]) / rise, (edges[r + 2] - hz) / fall));
      const float weight = area * static_cast<float>(tri);
      t.mel[r * kFftBins + k] = weight;
      if (weight != 0.0f) {
        begin = std::min(begin, k);
        end = k + 1;
      }
    }
    t.mel_begin[r] = begin < end ? begin : 0;
    t.mel_end[r] = end;
  }
}

}  // namespace

FeatureTables::FeatureTables() : window(hann_window()) { build_mel(*this); }

Features parakeet_features(const FeatureTables& tables, std::span<const float> x) {
  const std::size_t n = x.size();
  // Frame t reads 400 values from t * 160, which is at most n, so the 512 extra zeros keep the
  // last read inside the buffer.
  std::vector<float> s(n + 2 * kMargin, 0.0f);
  if (n > 0) s[kMargin] = x[0];
  for (std::size_t i = 1; i < n; ++i) s[kMargin + i] = x[i] - kPreEmphasis * x[i - 1];

  Features out;
  out.frames = n / kHop + 1;
  const std::size_t frames = out.frames;
  out.values.assign(kMelBands * frames, 0.0f);

  // Only the first 400 entries are rewritten per frame. The other 112 must stay zero to fill the
  // 512-point transform, which relies on power_spectrum leaving its input unchanged.
  float buffer[kFftSize] = {};
  float power[kFftBins];
  for (std::size_t t = 0; t < frames; ++t) {
    const float* frame = s.data() + t * kHop;
    for (std::size_t k = 0; k < kWindowLength; ++k) buffer[k] = frame[k] * tables.window[k];
    tables.fft.power_spectrum(buffer, power);
    for (std::size_t r = 0; r < kMelBands; ++r) {
      const float* row = tables.mel.data() + r * kFftBins;
      float sum = 0.0f;
      for (std::size_t k = tables.mel_begin[r]; k < tables.mel_end[r]; ++k) sum += row[k] * power[k];
      // Silence gives log(2^-24), about -16.6, instead of minus infinity, which would ruin the
      // band's mean.
      out.values[r * frames + t] = std::log(sum + kLogGuard);
    }
  }

  if (n < kHop) return out;  // a single frame has no spread to normalise by
  for (std::size_t r = 0; r < kMelBands; ++r) {
    float* row = out.values.data() + r * frames;
    double sum = 0.0;
    for (std::size_t t = 0; t < frames; ++t) sum += row[t];
    const double mean = sum / static_cast<double>(frames);
    double sq = 0.0;
    for (std::size_t t = 0; t < frames; ++t) sq += (row[t] - mean) * (row[t] - mean);
    // At least 160 samples give at least 2 frames, so the divisor is not 0. The guard keeps a
    // constant band near 0 instead of dividing by a zero spread.
    const double sd = std::sqrt(sq / static_cast<double>(frames - 1)) + kNormGuard;
    for (std::size_t t = 0; t < frames; ++t) row[t] = static_cast<float>((row[t] - mean) / sd);
  }
  return out;
}

}  // namespace talvora_offline_lib::pipeline::stt::parakeet
