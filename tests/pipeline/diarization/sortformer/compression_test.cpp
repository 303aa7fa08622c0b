#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/diarization/sortformer/compression.hpp"

namespace sf = talvora_offline_lib::pipeline::diarization::sortformer;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kWidth = sf::kEmbeddingWidth;
constexpr std::size_t kSpk = sf::kSpeakers;

// A cache of `rows` frames whose embedding carries its row number, with every speaker at 0.02.
sf::SpeakerCache labelled_cache(std::size_t rows) {
  sf::SpeakerCache cache;
  cache.embeddings.assign(rows * kWidth, 0.0f);
  for (std::size_t t = 0; t < rows; ++t) cache.embeddings[t * kWidth] = static_cast<float>(t);
  cache.predictions = std::vector<float>(rows * kSpk, 0.02f);
  return cache;
}

void set_activity(sf::SpeakerCache& cache, std::size_t speaker, std::size_t from, std::size_t to, float p) {
  for (std::size_t t = from; t < to; ++t) (*cache.predictions)[t * kSpk + speaker] = p;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Row numbers slot by slot (-1 for a silence or empty slot), checking each slot's predictions.
std::vector<int> layout(const sf::SpeakerCache& compressed, const sf::SpeakerCache& before) {
  std::vector<int> rows;
  for (std::size_t j = 0; j < compressed.frames(); ++j) {
    const float* emb = compressed.embeddings.data() + j * kWidth;
    const float* pred = compressed.predictions->data() + j * kSpk;
    if (emb[1] == -1.0f) {  // the silence embedding is all -1
      rows.push_back(-1);
      for (std::size_t s = 0; s < kSpk; ++s) EXPECT_EQ(pred[s], 0.0f) << "silence slot " << j;
      continue;
    }
    const auto t = static_cast<std::size_t>(emb[0]);
    rows.push_back(static_cast<int>(t));
    for (std::size_t s = 0; s < kSpk; ++s) EXPECT_EQ(pred[s], (*before.predictions)[t * kSpk + s]) << "slot " << j;
  }
  return rows;
}

struct CompressionCase {
  std::string name;
  std::size_t rows;
  void (*script)(sf::SpeakerCache&);
  std::vector<int> expected;  // row per slot, -1 for silence
};

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SpeakerCacheCompression, KeepsEachSpeakersBestFramesThenItsSilenceSlot) {
  const std::vector<float> silence(kWidth, -1.0f);
  const CompressionCase cases[] = {
      {// Two speakers of 150 equally sure frames each compete for 256 slots. The boosted top 24 and
       // next 24 of each go first; speaker 1's newest frames (rows 264 on) win by their small bonus,
       // and ties go to speaker 0 before speaker 1, so speaker 1 loses rows 220..263.
       "two_speakers_fill_the_cache", 300,
       [](sf::SpeakerCache& c) {
         set_activity(c, 0, 0, 150, 0.95f);
         set_activity(c, 1, 150, 300, 0.95f);
       },
       concat({range(0, 150), {-1}, range(150, 220), range(264, 300), {-1}, std::vector<int>(6, -1)})},
      {// Speaker 0 has 20 confident frames, so its unsure overlap frames are dropped; speaker 1 has
       // only those unsure frames and keeps them. Never-active speakers hold just their silence slot
       // and the unused slots are empty (silence) at the end.
       "unsure_frames_kept_only_by_a_speaker_without_better_ones", 270,
       [](sf::SpeakerCache& c) {
         set_activity(c, 0, 0, 20, 0.95f);
         set_activity(c, 0, 20, 30, 0.6f);
         set_activity(c, 1, 20, 30, 0.6f);
       },
       concat({range(0, 20), {-1}, range(20, 30), {-1}, std::vector<int>(6 + 226, -1)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sf::SpeakerCache cache = labelled_cache(c.rows);
    for (std::size_t t = 0; t < c.rows; ++t) cache.embeddings[t * kWidth + 1] = 0.5f;
    c.script(cache);
    const sf::SpeakerCache before = cache;
    sf::compress_speaker_cache(cache, silence, 264);
    ASSERT_EQ(cache.frames(), 264u);
    ASSERT_EQ(cache.predictions->size(), 264u * kSpk);
    EXPECT_EQ(layout(cache, before), c.expected);
  }
}

TEST(SpeakerCacheCompression, LeavesTheCacheAloneWithoutPredictionsAndTruncatesTinyCapacities) {
  const std::vector<float> silence(kWidth, -1.0f);
  sf::SpeakerCache no_predictions = labelled_cache(300);
  no_predictions.predictions.reset();
  const sf::SpeakerCache before = no_predictions;
  sf::compress_speaker_cache(no_predictions, silence, 264);
  EXPECT_EQ(no_predictions.embeddings, before.embeddings);
  EXPECT_FALSE(no_predictions.predictions);

  sf::SpeakerCache tiny = labelled_cache(12);
  sf::compress_speaker_cache(tiny, silence, 10);
  ASSERT_EQ(tiny.frames(), 10u);
  EXPECT_EQ(tiny.embeddings[9 * kWidth], 9.0f);
  EXPECT_EQ(tiny.predictions->size(), 10u * kSpk);
}

TEST(SpeakerCacheCompression, BoostRaisesTheTopScoresOfEachSpeakerAndSkipsMinusInfinity) {
  const float b = 2.0f * 0.6931472f;
  // Columns 0 and 1 of five rows; the other six speakers are -inf throughout.
  auto scores_of = [](std::vector<std::pair<float, float>> cols) {
    std::vector<float> s(cols.size() * kSpk, -kInf);
    for (std::size_t t = 0; t < cols.size(); ++t) {
      s[t * kSpk] = cols[t].first;
      s[t * kSpk + 1] = cols[t].second;
    }
    return s;
  };
  struct Case {
    std::size_t k;
    std::vector<float> in, want;
  };
  const Case cases[] = {
      // Ties keep the earlier row first: of the two 3s and the 1s only rows 1 and 2 are boosted.
      {2, scores_of({{1, -kInf}, {3, -kInf}, {3, -kInf}, {-kInf, 5}, {1, -kInf}}),
       scores_of({{1, -kInf}, {3 + b, -kInf}, {3 + b, -kInf}, {-kInf, 5 + b}, {1, -kInf}})},
      // k past the row count boosts every finite score once.
      {9, scores_of({{1, 0}, {2, -kInf}}), scores_of({{1 + b, 0 + b}, {2 + b, -kInf}})},
  };
  for (const auto& c : cases) {
    std::vector<float> s = c.in;
    sf::boost_top_scores(s, c.k, 2.0f);
    EXPECT_EQ(s, c.want) << "k=" << c.k;
  }
}

}  // namespace
