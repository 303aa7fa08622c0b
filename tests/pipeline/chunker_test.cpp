// Recognition chunks from speech spans: widening, packing by pause, length and speaker, and the
// continuous mode that cuts at the quietest frame.
#include <gtest/gtest.h>

#include "pipeline/chunker.hpp"

namespace {

using namespace talvora_offline_lib::pipeline;

TEST(PadVadSpans, WidensWithoutOverlapInsideTheRecording) {
  struct Case {
    const char* name;
    std::vector<VadSpan> spans;
    double pad;
    double duration;
    std::vector<VadSpan> expected;
  };
  const std::vector<Case> cases{
      {"short silence split in the middle", {{1.0, 2.0}, {2.4, 3.0}}, 0.3, 10.0, {{0.7, 2.2}, {2.2, 3.3}}},
      {"long silence: a full pad each side", {{1.0, 2.0}, {5.0, 6.0}}, 0.3, 10.0, {{0.7, 2.3}, {4.7, 6.3}}},
      {"clipped at both ends", {{0.1, 9.9}}, 0.3, 10.0, {{0.0, 10.0}}},
      {"no pad", {{1.0, 2.0}}, 0.0, 10.0, {{1.0, 2.0}}},
      {"negative pad", {{1.0, 2.0}}, -1.0, 10.0, {{1.0, 2.0}}},
  };
  for (const Case& c : cases) {
    auto spans = c.spans;
    pad_vad_spans(spans, c.pad, c.duration);
    ASSERT_EQ(spans.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_NEAR(spans[i].start, c.expected[i].start, 1e-9) << c.name;
      EXPECT_NEAR(spans[i].end, c.expected[i].end, 1e-9) << c.name;
    }
  }
  std::vector<VadSpan> none;
  pad_vad_spans(none, 0.3, 10.0);
  EXPECT_TRUE(none.empty());
}

TEST(PackAsrChunks, PacksSpansByPauseLengthAndSpeaker) {
  struct Case {
    const char* name;
    std::vector<VadSpan> spans;
    std::optional<std::vector<SpeakerTurn>> turns;
    std::vector<AsrChunk> expected;
  };
  const std::vector<SpeakerTurn> two_speakers{{0.0, 1.0, 0}, {1.4, 3.0, 1}};
  const std::vector<Case> cases{
      {"pause of exactly 1.5 s merges", {{0, 2}, {3.5, 5}}, std::nullopt, {{std::nullopt, 0, 5, 2}}},
      {"pause of 1.51 s does not", {{0, 2}, {3.51, 5}}, std::nullopt, {{std::nullopt, 0, 2, 1}, {std::nullopt, 3.51, 5, 1}}},
      {"merged length of exactly 24 s merges", {{0, 10}, {11, 24}}, std::nullopt, {{std::nullopt, 0, 24, 2}}},
      {"24.01 s does not", {{0, 10}, {11, 24.01}}, std::nullopt, {{std::nullopt, 0, 10, 1}, {std::nullopt, 11, 24.01, 1}}},
      {"a lone blip is dropped", {{0, 2}, {5, 5.25}, {9, 10}}, std::nullopt, {{std::nullopt, 0, 2, 1}, {std::nullopt, 9, 10, 1}}},
      {"0.3 s on its own stays", {{1.0, 1.3}}, std::nullopt, {{std::nullopt, 1.0, 1.3, 1}}},
      {"two blips together stay", {{5, 5.1}, {5.6, 5.7}}, std::nullopt, {{std::nullopt, 5, 5.7, 2}}},
      {"a long span is never split", {{0, 40}}, std::nullopt, {{std::nullopt, 0, 40, 1}}},
      {"different speakers stay apart", {{0, 1}, {1.5, 3}}, two_speakers, {{0, 0, 1, 1}, {1, 1.5, 3, 1}}},
      {"spans no turn covers merge without a speaker", {{10, 11}, {11.5, 12}}, two_speakers,
       {{std::nullopt, 10, 12, 2}}},
      {"no spans", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const SpeakerTurn>> turns;
    if (c.turns) turns = std::span<const SpeakerTurn>(*c.turns);
    EXPECT_EQ(pack_asr_chunks(false, 60.0, c.spans, turns, {}), c.expected) << c.name;
  }
}

TEST(PackAsrChunks, ContinuousModeCutsAtTheQuietestFrame) {
  // Short recordings are one chunk, or none at all.
  EXPECT_EQ(pack_asr_chunks(true, 24.0, {}, std::nullopt, {}), (std::vector<AsrChunk>{{std::nullopt, 0, 24, 1}}));
  EXPECT_TRUE(pack_asr_chunks(true, 0.0, {}, std::nullopt, {}).empty());

  // Flat probabilities: the first frame of each window wins (frame 375 = 12.0 s first), and each
  // chunk starts where the last one was cut.
  std::vector<float> flat(static_cast<std::size_t>(50.0 / 0.032), 0.5f);
  auto chunks = pack_asr_chunks(true, 50.0, {}, std::nullopt, flat);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_DOUBLE_EQ(chunks[0].end, 375 * 0.032);
  for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_DOUBLE_EQ(chunks[i].start, chunks[i - 1].end);
  EXPECT_NEAR(chunks[1].end, 24.0, 1e-9);
  EXPECT_DOUBLE_EQ(chunks[3].end, 50.0);

  // A quiet frame at 20 s is where the cut falls; spans and turns play no part.
  std::vector<float> dip(flat);
  dip[625] = 0.01f;  // 20.0 s
  chunks = pack_asr_chunks(true, 50.0, std::vector<VadSpan>{{3, 4}}, std::nullopt, dip);
  ASSERT_FALSE(chunks.empty());
  EXPECT_DOUBLE_EQ(chunks[0].end, 625 * 0.032);

  // Without probabilities the cuts fall every 24 s and the chunks cover the whole recording.
  chunks = pack_asr_chunks(true, 60.0, {}, std::nullopt, {});
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_DOUBLE_EQ(chunks[0].end, 24.0);
  EXPECT_DOUBLE_EQ(chunks[1].end, 48.0);
  EXPECT_DOUBLE_EQ(chunks[2].end, 60.0);
  for (const auto& c : chunks) EXPECT_EQ(c.span_count, 1u);
}

TEST(DominantSpeaker, SumsOverlapsPerSpeaker) {
  const std::vector<SpeakerTurn> turns{{10, 13, 0}, {13, 17, 1}, {17, 20, 0}};
  EXPECT_EQ(dominant_speaker(turns, 10, 20), 0);  // 6 s against 4 s
  EXPECT_EQ(dominant_speaker(turns, 13, 17), 1);
  EXPECT_EQ(dominant_speaker(turns, 20, 25), std::nullopt);  // touching is no overlap
  EXPECT_EQ(dominant_speaker(std::vector<SpeakerTurn>{{0, 2, 5}, {2, 4, 3}}, 0, 4), 3);  // tie: smaller index
}

}  // namespace
