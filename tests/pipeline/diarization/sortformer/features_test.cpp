#include <gtest/gtest.h>
#include "test_paths.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "pipeline/diarization/sortformer/features.hpp"
#include "pipeline/diarization/sortformer/sortformer_test_support.hpp"
#include "support/test_support.hpp"

namespace sf = talvora_offline_lib::pipeline::diarization::sortformer;
using talvora_test::TempDir;

namespace {

// The numpy reference's features of frames a..b of `samples`.
std::vector<float> reference_features(const TempDir& tmp, const std::vector<float>& samples, std::size_t a,
                                      std::size_t b) {
  const auto in = tmp / "signal.f32";
  const auto out = tmp / ("ref-" + std::to_string(a) + "-" + std::to_string(b) + ".f32");
  sortformer_test::write_f32(in, samples);
  sortformer_test::run_program(
      "/usr/bin/python3", {std::string(TALVORA_SOURCE_DIR) + "/tests/pipeline/diarization/sortformer/mel_reference.py",
                           in.string(), out.string(), std::to_string(a), std::to_string(b)});
  return sortformer_test::read_f32(out);
}

TEST(SortformerFeatures, MatchAnIndependentNumpyComputationOverAnyFrameRange) {
  TempDir tmp;
  // 2.1 s of tones, then silence; an odd length so the last frame hangs past the end.
  std::vector<float> samples = sortformer_test::tone_comb(2.1, 0.4);
  samples.resize(samples.size() + 37, 0.0f);
  const std::size_t frames = sf::sortformer_frame_count(samples.size());
  ASSERT_EQ(frames, samples.size() / 160 + 1);
  const std::vector<float> reference = reference_features(tmp, samples, 0, frames);
  ASSERT_EQ(reference.size(), frames * sf::kMelBins);

  const sf::SortformerFrontEnd front_end;
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, frames},           // the whole recording in one call
      {0, 1},                // frame 0 starts 256 samples before the recording
      {57, 131},             // a chunk window inside: pre-emphasis must see the sample before it
      {frames - 4, frames},  // the last frame reaches past the last sample
  };
  for (const auto& [a, b] : ranges) {
    auto ours = sf::sortformer_features(samples, a, b, front_end);
    ASSERT_TRUE(ours) << ours.error();
    ASSERT_EQ(ours->size(), (b - a) * sf::kMelBins);
    double worst = 0.0;
    for (std::size_t i = 0; i < ours->size(); ++i)
      worst = std::max(worst, static_cast<double>(std::abs((*ours)[i] - reference[a * sf::kMelBins + i])));
    EXPECT_LE(worst, 1e-5) << "frames " << a << ".." << b;
  }
}

TEST(SortformerFeatures, DigitalSilenceGivesTheLogOfTheGuard) {
  const std::vector<float> silence(16000, 0.0f);
  const sf::SortformerFrontEnd front_end;
  auto feats = sf::sortformer_features(silence, 10, 20, front_end);
  ASSERT_TRUE(feats) << feats.error();
  for (float v : *feats) ASSERT_NEAR(v, -16.635532f, 1e-6f);
}

TEST(SortformerFeatures, RangesOutsideTheRecordingAreErrors) {
  const std::vector<float> samples(1600, 0.1f);  // 11 frames
  const sf::SortformerFrontEnd front_end;
  const std::pair<std::size_t, std::size_t> bad[] = {{5, 3}, {0, 12}};
  for (const auto& [a, b] : bad) {
    auto feats = sf::sortformer_features(samples, a, b, front_end);
    ASSERT_FALSE(feats);
    EXPECT_EQ(feats.error(), "Audio processing error: frame range " + std::to_string(a) + ".." + std::to_string(b) +
                                 " is outside the 11 frames of the recording");
  }
  auto empty = sf::sortformer_features(samples, 11, 11, front_end);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SortformerFeatures, Bf16RoundingIsToNearestWithTiesToEven) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0x3F808000u, 0x3F800000u},  // tie, even below: down
      {0x3F818000u, 0x3F820000u},  // tie, odd below: up
      {0x3F808001u, 0x3F810000u},  // above the tie: up
      {0x3F807FFFu, 0x3F800000u},  // below the tie: down
      {0xBF818000u, 0xBF820000u},  // the sign does not matter
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sf::round_to_bf16(std::bit_cast<float>(in))), want) << std::hex << in;
}

}  // namespace
