// Speaker embeddings on the generated model, their error texts, and which audio a run contributes.
#include "pipeline/diarization/pyannote/embedding.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/diarization/pyannote/pyannote_models.hpp"
#include "pipeline/diarization/pyannote/segmentation.hpp"

namespace talvora_offline_lib::pipeline::diarization::pyannote {
namespace {

// A 0.3 sine at hz, sampled at 16 kHz, plus a 0.01 term whose phase jumps with i * i % 7919 and so
// spreads a little energy over other frequencies. The result depends on n and hz alone and stays
// within ±0.31, so each run feeds the model the same samples.
std::vector<float> tone(std::size_t n, double hz) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16000.0) +
                              0.01 * std::sin(static_cast<double>(i * i % 7919)));
  return x;
}

TEST(SpeakerEmbedding, TheModelGives256FiniteValuesForShortAndLongSlices) {
  const auto& models = talvora_test::pyannote_models();
  ASSERT_FALSE(models.embedding.empty());
  auto session = talvora_test::open_pyannote_session(models.embedding);
  const FbankTables tables;
  std::vector<std::vector<float>> embeddings;
  // 400 samples is the shortest slice that is accepted, one second and three seconds follow. The
  // pitch moves with the length: 180.4, 196 and 228 Hz.
  for (std::size_t n : {std::size_t{400}, std::size_t{16000}, std::size_t{48000}}) {
    auto e = speaker_embedding(tables, session, tone(n, 180.0 + static_cast<double>(n) / 1000.0));
    ASSERT_TRUE(e) << n << ": " << e.error();
    ASSERT_EQ(e->size(), kEmbeddingSize) << n;
    for (float v : *e) ASSERT_TRUE(std::isfinite(v)) << n;
    embeddings.push_back(*e);
  }
  // Entry 0 stays out of the comparison: 400 samples make a single frame, whose features are all
  // zero after normalisation whatever the audio was.
  EXPECT_NE(embeddings[1], embeddings[2]);
  // One sample below the 400 that a first frame needs. The text carries the slice's own length.
  EXPECT_EQ(speaker_embedding(tables, session, tone(399, 200.0)).error(), "audio slice too short for fbank (399 samples)");
  EXPECT_EQ(speaker_embedding(tables, session, {}).error(), "audio slice too short for fbank (0 samples)");
}

TEST(SpeakerEmbedding, AnOutputOfAnotherSizeIsAnError) {
  const auto& models = talvora_test::pyannote_models("bad-size");
  ASSERT_FALSE(models.embedding.empty());
  auto session = talvora_test::open_pyannote_session(models.embedding);
  const FbankTables tables;
  EXPECT_EQ(speaker_embedding(tables, session, tone(4000, 300.0)).error(),
            "expected 256 embedding floats, got 512 (shape [1, 512])");
  // A model without the "embs" output fails in the run: the segmentation model of the same folder.
  auto other = talvora_test::open_pyannote_session(models.segmentation);
  // The failure inside the runtime has to come back as an error value. Only the prefix is
  // compared, because the rest is the runtime's own wording.
  auto e = speaker_embedding(tables, other, tone(4000, 300.0));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("embedding session.run: ")) << e.error();
}

TEST(EmbeddingSampleRange, LongRunsGiveTheThreeSecondsAroundTheirMiddle) {
  // Grid frames to seconds: f × 10/589.
  const auto frames_for = [](double seconds) { return static_cast<std::uint64_t>(std::llround(seconds / kFrameSeconds)); };
  struct Case {
    const char* what;
    std::uint64_t start, end, n;
    std::uint64_t first, last;
  };
  // 5 s is 294.5 grid frames, which rounds to 295.
  const std::uint64_t five_s = frames_for(5.0);  // 295 frames, 5.0085 s
  const std::uint64_t long_n = 16000 * 60;
  // Runs shorter than 3 s are taken whole, longer ones are cut to 1.5 s either side of their
  // middle. Frames 0..295 have their middle at 2.5042 s, giving samples 16067 to 64067. Frames
  // 300..400 last only 1.7 s, so they start at 81494 and would end near 108659, but the audio
  // stops at 96000. Frame 600 lies at 10.2 s, behind 6 s of audio, so both ends become 96000.
  const Case cases[] = {
      {"2.9 s run: whole", 0, 171, long_n, 0, static_cast<std::uint64_t>(171 * kFrameSeconds * 16000)},
      {"5 s run from 0: centred 3 s", 0, five_s, long_n,
       static_cast<std::uint64_t>((five_s * kFrameSeconds / 2 - 1.5) * 16000),
       static_cast<std::uint64_t>((five_s * kFrameSeconds / 2 + 1.5) * 16000)},
      {"10 s run at 100 frames", 100, 100 + 589, long_n,
       static_cast<std::uint64_t>(((100 + 100 + 589) * kFrameSeconds / 2 - 1.5) * 16000),
       static_cast<std::uint64_t>(((100 + 100 + 589) * kFrameSeconds / 2 + 1.5) * 16000)},
      {"capped at the audio's end", 300, 400, 96000, 81494, 96000},
      {"wholly behind the end: empty", 600, 650, 96000, 96000, 96000},
  };
  for (const auto& c : cases) {
    const auto [first, last] = embedding_sample_range(c.start, c.end, c.n);
    EXPECT_EQ(first, std::min(c.first, c.n)) << c.what;
    EXPECT_EQ(last, c.last) << c.what;
  }
  // A cropped slice is 48 000 samples give or take the truncation of its two ends.
  const auto [a, b] = embedding_sample_range(0, five_s, long_n);
  EXPECT_NEAR(static_cast<double>(b - a), 48000.0, 1.0);
}

}  // namespace
}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
