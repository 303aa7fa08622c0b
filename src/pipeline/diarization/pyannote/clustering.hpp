#pragma once
// Speaker clustering: which speaker runs' embeddings belong to the same voice. Average-linkage
// agglomeration on cosine distances, then a few passes that move each embedding to its nearest
// cluster centre; clusters are numbered from 0 in the order they first appear among the embeddings.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talvora_offline_lib::pipeline::diarization::pyannote {

// Merging stops at this distance when the speaker count is free.
inline constexpr float kClusterThreshold = 0.85f;
inline constexpr int kRefinementPasses = 5;

// Σ aₖbₖ in 32-bit floats over min(|a|, |b|) values, with sixteen partial sums added in a fixed
// order: every distance and norm of the clustering goes through it.
float dot_f32(std::span<const float> a, std::span<const float> b);

// 1 − a·b / (|a| |b|), sums in 32-bit floats; 1.0 when |a| |b| < 2⁻²³ (a zero vector). a and b have
// the same length.
float cosine_distance(std::span<const float> a, std::span<const float> b);

// Without `max_speakers`: clustering by the 0.85 threshold. With N: no labels for no embeddings;
// merging down to max(N, 1) clusters when that is fewer than the embeddings; otherwise every
// embedding its own speaker, 0, 1, … in order. Never fails; all embeddings have the same length.
std::vector<std::int32_t> cluster_or_enumerate(const std::vector<std::vector<float>>& embeddings,
                                               std::optional<std::uint32_t> max_speakers);

// Merges the closest pair of clusters (the lowest pair of numbers among equals; the lower number
// survives; a NaN distance never wins) while one is closer than `threshold`, or while there are
// more clusters than `limit`; then at most 5 reassignment passes to the nearest normalised centre
// when there are more than 2 embeddings. Labels are numbered by first appearance.
//
// O(n²) time and n(n − 1)/2 floats of memory: each cluster keeps the nearest of the clusters
// numbered above it, or a lower bound on that distance once a merge has raised it (average-linkage
// distances never fall below the smaller of the two merged ones), and a bound is made exact only
// when it is the smallest.
std::vector<std::int32_t> agglomerative_cluster(const std::vector<std::vector<float>>& embeddings,
                                                std::optional<std::size_t> limit, float threshold);

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
