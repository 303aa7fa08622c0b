/*
 * Picks which cached frames survive when the speaker cache is cut back to its capacity.
 * compress_speaker_cache scores each frame for each speaker, rules out unsuitable pairs with −∞,
 * and calls boost_top_scores twice so that every speaker with usable frames gets a fair share. The
 * best entries over all speakers are then chosen and written out grouped by speaker, in time order
 * within each group. Embeddings and predictions are rebuilt together, so their row counts stay
 * equal.
 */
#include "pipeline/diarization/sortformer/compression.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace talvora_offline_lib::pipeline::diarization::sortformer {
namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kFloor = 0.25f;
constexpr float kActive = 0.5f;
constexpr float kNewestBonus = 0.05f;
constexpr std::size_t kEmptySlot = 99999;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Keeps the first `capacity` frames (or all there are).
void truncate(SpeakerCache& cache, std::size_t capacity) {
  const std::size_t keep = std::min(capacity, cache.frames());
  cache.embeddings.resize(keep * kEmbeddingWidth);
  if (cache.predictions) cache.predictions->resize(keep * kSpeakers);
}

}  // namespace

// The scores must hold no NaN, which would break the ordering the sort relies on;
// compress_speaker_cache has turned them into −∞ by then.
void boost_top_scores(std::span<float> scores, std::size_t k, float scale) {
  const std::size_t rows = scores.size() / kSpeakers;
  const float bonus = scale * kLn2;
  std::vector<std::size_t> order(rows);
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return scores[a * kSpeakers + s] > scores[b * kSpeakers + s]; });
    for (std::size_t i = 0; i < std::min(rows, k); ++i) {
      float& v = scores[order[i] * kSpeakers + s];
      if (v != kNegInf) v += bonus;
    }
  }
}

void compress_speaker_cache(SpeakerCache& cache, std::span<const float> silence, std::size_t capacity) {
  if (!cache.predictions) return;
  const std::size_t rows = cache.frames();
  if (cache.predictions->size() != rows * kSpeakers || cache.embeddings.size() != rows * kEmbeddingWidth) return;
  // Below 16 the quota computed next would be 0, or wrap around below 8, so the cache is simply
  // cut.
  if (capacity < 16) {
    truncate(cache, capacity);
    return;
  }
  const std::vector<float>& p = *cache.predictions;

  // One place per speaker is set aside for its silence slot. A capacity of 160 gives quota 19,
  // min_pos 9, strong 14 and weak 28.
  const std::size_t quota = capacity / kSpeakers - 1;
  const std::size_t min_pos = quota / 2;
  const auto strong = static_cast<std::size_t>(0.75f * static_cast<float>(quota));
  const auto weak = static_cast<std::size_t>(1.5f * static_cast<float>(quota));

  // Log-probability that speaker s alone talks on frame t, each probability floored at 0.25.
  std::vector<float> scores(rows * kSpeakers);
  for (std::size_t t = 0; t < rows; ++t) {
    float base = 0.0f;
    for (std::size_t s = 0; s < kSpeakers; ++s) base += std::log(std::max(1.0f - p[t * kSpeakers + s], kFloor));
    for (std::size_t s = 0; s < kSpeakers; ++s) {
      const float q = p[t * kSpeakers + s];
      // base already contains this speaker's own log(1 − q), so subtracting it leaves log q plus
      // the others' log(1 − p). A lone speaker at 0.9 scores about 0.59; a second one at 0.9 on
      // the same frame pulls that down to about −0.80.
      scores[t * kSpeakers + s] = std::log(std::max(q, kFloor)) - std::log(std::max(1.0f - q, kFloor)) + base + kLn2;
    }
  }
  std::size_t positive[kSpeakers] = {};
  for (std::size_t t = 0; t < rows; ++t)
    for (std::size_t s = 0; s < kSpeakers; ++s)
      if (scores[t * kSpeakers + s] > 0.0f) ++positive[s];
  // positive is counted in full beforehand, because this pass overwrites scores. Rows from
  // capacity onwards were appended after the older ones, hence the bonus for new frames.
  for (std::size_t t = 0; t < rows; ++t) {
    for (std::size_t s = 0; s < kSpeakers; ++s) {
      float& v = scores[t * kSpeakers + s];
      // A speaker with few confident frames keeps its weak ones; a NaN never wins a slot.
      if (!(p[t * kSpeakers + s] > kActive) || std::isnan(v) || (v <= 0.0f && positive[s] >= min_pos)) v = kNegInf;
      else if (t >= capacity) v += kNewestBonus;
    }
  }
  // The passes add up: with strong 14 and weak 28, a speaker's best 14 usable frames gain 3 × ln
  // 2, about 2.08, and the next 14 gain ln 2.
  boost_top_scores(scores, strong, 2.0f);
  boost_top_scores(scores, weak, 1.0f);

  // Flattened speaker by speaker, each speaker followed by its silence row (index R), which always wins.
  const std::size_t stride = rows + 1;
  struct Entry {
    std::size_t index;
    float score;
  };
  std::vector<Entry> entries;
  entries.reserve(kSpeakers * stride);
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    for (std::size_t t = 0; t < rows; ++t) entries.push_back({s * stride + t, scores[t * kSpeakers + s]});
    entries.push_back({s * stride + rows, std::numeric_limits<float>::infinity()});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.score > b.score; });

  // Empty slots sort after every real index, so they end up last.
  const std::size_t empty = std::max(kEmptySlot, kSpeakers * stride);
  std::vector<std::size_t> chosen(capacity, empty);
  // Entries at −∞ leave their place empty, so too few usable frames end in silence filling rather
  // than in bad frames.
  for (std::size_t j = 0; j < std::min(capacity, entries.size()); ++j)
    if (entries[j].score != kNegInf) chosen[j] = entries[j].index;
  // Back from score order to index order, which restores the grouping by speaker and the time
  // order. A frame chosen for two speakers appears twice.
  std::sort(chosen.begin(), chosen.end());

  // Fresh buffers are needed because p and the embeddings are still read from the old cache until
  // the loop ends.
  std::vector<float> embeddings(capacity * kEmbeddingWidth, 0.0f);
  std::vector<float> predictions(capacity * kSpeakers, 0.0f);
  for (std::size_t j = 0; j < capacity; ++j) {
    const std::size_t x = chosen[j];
    float* slot = embeddings.data() + j * kEmbeddingWidth;
    // With 200 rows the stride is 201: index 401 is speaker 1's silence row, index 405 is frame 3
    // for speaker 2.
    if (x == empty || x % stride == rows) {
      std::copy_n(silence.begin(), std::min(silence.size(), kEmbeddingWidth), slot);
      continue;
    }
    const std::size_t t = x % stride;
    std::copy_n(cache.embeddings.begin() + static_cast<std::ptrdiff_t>(t * kEmbeddingWidth), kEmbeddingWidth, slot);
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(t * kSpeakers), kSpeakers,
                predictions.begin() + static_cast<std::ptrdiff_t>(j * kSpeakers));
  }
  cache.embeddings = std::move(embeddings);
  cache.predictions = std::move(predictions);
}

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
