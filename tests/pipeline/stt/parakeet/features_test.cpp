// The Parakeet feature front end against direct computations.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "pipeline/stt/parakeet/features.hpp"

namespace {

using namespace talvora_offline_lib::pipeline::stt::parakeet;
using talvora_offline_lib::pipeline::RealFft512;

TEST(ParakeetFeatures, FftMatchesADirectTransform) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> input(kFftSize);
  for (auto& v : input) v = dist(rng);
  std::vector<float> power(kFftBins);
  RealFft512().power_spectrum(input, power);
  for (std::size_t k = 0; k < kFftBins; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < kFftSize; ++n)
      sum += static_cast<double>(input[n]) *
             std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * n) / static_cast<double>(kFftSize));
    EXPECT_NEAR(power[k], std::norm(sum), 1e-3 * (1.0 + std::norm(sum))) << "bin " << k;
  }
}

TEST(ParakeetFeatures, FilterBankIsAreaNormalisedTriangles) {
  const FeatureTables t;
  ASSERT_EQ(t.window.size(), kWindowLength);
  EXPECT_FLOAT_EQ(t.window[0], 0.0f);
  EXPECT_NEAR(t.window[199], 1.0f, 1e-4);
  EXPECT_FLOAT_EQ(t.window[399], t.window[0]);
  // Row 0 rises from 0 Hz: bin 0 is at its edge and weighs nothing; its first weight is bin 1.
  EXPECT_EQ(t.mel[0], 0.0f);
  EXPECT_GT(t.mel[1], 0.0f);
  for (std::size_t r = 0; r < kMelBands; ++r) {
    const float* row = t.mel.data() + r * kFftBins;
    float peak = 0.0f;
    for (std::size_t k = 0; k < kFftBins; ++k) {
      EXPECT_GE(row[k], 0.0f);
      peak = std::max(peak, row[k]);
      if (k < t.mel_begin[r] || k >= t.mel_end[r]) {
        EXPECT_EQ(row[k], 0.0f);
      }
    }
    EXPECT_GT(peak, 0.0f) << "row " << r;
  }
  // Slaney normalisation: the narrow low rows (2 / 46.8 Hz) weigh far more than the wide top row
  // (2 / 381 Hz, about 0.0052); unit-height triangles would peak at 1 everywhere.
  EXPECT_GT(*std::max_element(t.mel.begin(), t.mel.begin() + kFftBins), 0.02f);
  EXPECT_NEAR(*std::max_element(t.mel.end() - kFftBins, t.mel.end()), 0.0052f, 0.0004f);
}

TEST(ParakeetFeatures, FrameCountsAndNormalisation) {
  const FeatureTables t;
  struct Case {
    std::size_t samples, frames;
  };
  for (const Case c : {Case{1600, 11}, Case{384000, 2401}, Case{160, 2}, Case{159, 1}, Case{2, 1}})
    EXPECT_EQ(parakeet_features(t, std::vector<float>(c.samples, 0.0f)).frames, c.frames) << c.samples;

  // Silence, one frame: no normalisation, every cell is ln(2^-24).
  const auto single = parakeet_features(t, std::vector<float>(159, 0.0f));
  for (float v : single.values) EXPECT_NEAR(v, -16.635532f, 1e-5);
  // Silence, two frames: normalised to zero.
  const auto pair = parakeet_features(t, std::vector<float>(160, 0.0f));
  for (float v : pair.values) EXPECT_NEAR(v, 0.0f, 1e-4);

  // A tone: each band has zero mean and unit spread over the frames.
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 16000.0f);
  const auto f = parakeet_features(t, tone);
  ASSERT_EQ(f.frames, 101u);
  for (std::size_t r = 0; r < kMelBands; r += 31) {
    double sum = 0.0, sq = 0.0;
    for (std::size_t i = 0; i < f.frames; ++i) sum += f.values[r * f.frames + i];
    const double mean = sum / static_cast<double>(f.frames);
    for (std::size_t i = 0; i < f.frames; ++i) sq += std::pow(f.values[r * f.frames + i] - mean, 2);
    EXPECT_NEAR(mean, 0.0, 1e-4);
    EXPECT_NEAR(std::sqrt(sq / static_cast<double>(f.frames - 1)), 1.0, 1e-3);
  }
}

TEST(ParakeetFeatures, FirstFrameCoversTheLeadingZerosAndTheFirst144Samples) {
  const FeatureTables t;
  auto frame0_silent = [&](std::size_t click) {
    std::vector<float> x(159, 0.0f);  // one frame, not normalised
    x[click] = 1.0f;
    const auto f = parakeet_features(t, x);
    for (std::size_t r = 0; r < kMelBands; ++r)
      if (f.values[r] > -16.6f) return false;
    return true;
  };
  EXPECT_TRUE(frame0_silent(144));  // sample 144 lies just past the 400-sample window
  EXPECT_FALSE(frame0_silent(100));
  EXPECT_FALSE(frame0_silent(0));  // pre-emphasis keeps the first sample as it is
}

}  // namespace
