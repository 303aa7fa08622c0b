// Filter-bank features against an independent float64 reference, frame counts and the degenerate
// slices.
#include "pipeline/diarization/pyannote/fbank.hpp"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/test_support.hpp"
#include "util/process.hpp"

namespace talvora_offline_lib::pipeline::diarization::pyannote {
namespace {

// Noise from a fixed generator, integrated with the inverse of the pre-emphasis so that its spectrum
// after pre-emphasis is about flat, with a few weak tones and a slow swell. Every mel band then
// carries energy: a band far below the frame's loudest ones would compare the rounding of 32-bit
// arithmetic, not the features.
std::vector<float> test_signal(std::size_t n) {
  std::vector<float> x(n);
  std::uint32_t state = 12345;
  double brown = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(state >> 8) / static_cast<double>(1u << 24)) - 0.5;
    brown = 0.97 * brown + noise;
    const double t = static_cast<double>(i) / 16000.0;
    const double swell = 0.5 + 0.4 * std::sin(2.0 * M_PI * 0.7 * t);
    x[i] = static_cast<float>(swell * (0.1 * brown + 0.04 * std::sin(2.0 * M_PI * 220.0 * t) +
                                       0.02 * std::sin(2.0 * M_PI * 3100.0 * t) + 0.01 * std::sin(2.0 * M_PI * 60.0 * t)));
  }
  return x;
}

std::vector<float> reference_features(const std::vector<float>& samples) {
  talvora_test::TempDir dir;
  std::string bytes(samples.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  talvora_test::write_file(dir / "in.f32", bytes);
  const auto script = std::filesystem::path(TALVORA_SOURCE_DIR) / "tests/pipeline/diarization/pyannote/fbank_reference.py";
  auto out = util::run({.program = "/usr/bin/python3",
                        .args = {script.string(), (dir / "in.f32").string(), (dir / "out.f32").string()}},
                       {.capture_stderr = true});
  if (!out || !out->status.success()) {
    ADD_FAILURE() << "reference script failed: " << (out ? out->stderr_data : out.error());
    return {};
  }
  const std::string result = talvora_test::read_file(dir / "out.f32");
  std::vector<float> features(result.size() / sizeof(float));
  std::memcpy(features.data(), result.data(), features.size() * sizeof(float));
  return features;
}

TEST(FbankFeatures, MatchAnIndependentReference) {
  const FbankTables tables;
  for (std::size_t n : {std::size_t{400}, std::size_t{36817}, std::size_t{48000}}) {
    const auto samples = test_signal(n);
    auto ours = fbank_features(tables, samples);
    ASSERT_TRUE(ours) << ours.error();
    const auto reference = reference_features(samples);
    ASSERT_EQ(ours->size(), reference.size()) << n;
    ASSERT_EQ(ours->size(), fbank_frame_count(n) * kFbankBins);
    float worst = 0.0f;
    std::size_t at = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const float diff = std::fabs((*ours)[i] - reference[i]);
      if (!(diff <= worst)) worst = diff, at = i;
    }
    EXPECT_LE(worst, 1e-5f) << n << " samples: frame " << at / kFbankBins << " bin " << at % kFbankBins << ": "
                            << (*ours)[at] << " vs " << reference[at];
  }
}

TEST(FbankFeatures, FrameCountsAndDegenerateSlices) {
  const FbankTables tables;
  struct Case {
    std::size_t n;
    std::size_t frames;
  };
  for (const Case c : {Case{400, 1}, Case{559, 1}, Case{560, 2}, Case{48000, 298}}) {
    auto f = fbank_features(tables, test_signal(c.n));
    ASSERT_TRUE(f) << c.n;
    EXPECT_EQ(f->size(), c.frames * kFbankBins) << c.n;
  }
  EXPECT_EQ(fbank_features(tables, test_signal(399)).error(), "audio slice too short for fbank (399 samples)");
  EXPECT_EQ(fbank_features(tables, {}).error(), "audio slice too short for fbank (0 samples)");

  // One frame, and a constant slice (every energy at the floor): all zero after normalisation.
  for (const auto& samples : {test_signal(400), std::vector<float>(4000, 0.25f), std::vector<float>(800, 0.0f)}) {
    auto f = fbank_features(tables, samples);
    ASSERT_TRUE(f);
    for (float v : *f) ASSERT_EQ(v, 0.0f) << samples.size();
  }
}

TEST(FbankTables, WindowAndFilterShapes) {
  const FbankTables tables;
  ASSERT_EQ(tables.window.size(), 400u);
  EXPECT_NEAR(tables.window[0], 0.08f, 1e-7f);
  EXPECT_NEAR(tables.window[399], 0.08f, 1e-7f);
  ASSERT_EQ(tables.mel.size(), kFbankBins * kFbankPowerBins);
  for (std::size_t f = 0; f < kFbankBins; ++f) {
    float peak = 0.0f;
    for (std::size_t j = 0; j < kFbankPowerBins; ++j) {
      const float w = tables.mel[f * kFbankPowerBins + j];
      ASSERT_GE(w, 0.0f);
      ASSERT_LT(w, 1.0f + 1e-6f);
      if (j < tables.mel_first[f] || j >= tables.mel_last[f]) {
        ASSERT_EQ(w, 0.0f) << f << " " << j;
      }
      peak = std::max(peak, w);
    }
    EXPECT_GT(peak, 0.0f) << "filter " << f << " covers no bin";
  }
  // Bin 0 (0 Hz) lies below the first filter's left edge at 20 Hz.
  EXPECT_EQ(tables.mel[0], 0.0f);
}

}  // namespace
}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
