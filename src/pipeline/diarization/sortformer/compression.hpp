#pragma once
// Shrinking the Sortformer speaker cache back to its capacity: per speaker, keep the frames on which
// the model is most sure that speaker talks alone (favouring the newest), plus one silence slot each.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace talvora_offline_lib::pipeline::diarization::sortformer {

inline constexpr std::size_t kEmbeddingWidth = 512;
inline constexpr std::size_t kSpeakers = 8;

// The cached frames: R rows of 512 embedding floats and, once the cache has first overflowed, R rows
// of 8 speaker probabilities.
struct SpeakerCache {
  std::vector<float> embeddings;                 // R × 512
  std::optional<std::vector<float>> predictions;  // R × 8

  std::size_t frames() const { return embeddings.size() / kEmbeddingWidth; }
};

// For each speaker column of the R × 8 `scores`, adds scale × ln 2 to its min(R, k) best scores
// (ties keep the earlier row first), leaving −∞ scores alone.
void boost_top_scores(std::span<float> scores, std::size_t k, float scale);

// Compresses `cache` to exactly `capacity` frames. Does nothing while the predictions are absent,
// or when they do not hold 8 values per cached frame. Silence slots take `silence` (512 floats) and
// zero predictions.
void compress_speaker_cache(SpeakerCache& cache, std::span<const float> silence, std::size_t capacity);

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
