#pragma once
// Grouping speaker embeddings into speakers: by a distance threshold, down to a requested count, or
// one speaker per embedding when the count allows it.
#include <cstdint>
#include <optional>
#include <vector>

namespace talvora_offline_lib::pipeline::diarization::pyannote {

// One label per embedding, numbered from 0 by first appearance.
std::vector<std::int32_t> cluster_or_enumerate(const std::vector<std::vector<float>>& embeddings,
                                               std::optional<std::uint32_t> max_speakers);

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
