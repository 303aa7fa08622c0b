#pragma once
// Speaker embeddings: one run of the speaker-embedding model on the filter-bank features of an audio
// slice, and which audio of a speaker run that slice is.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pipeline/diarization/pyannote/fbank.hpp"
#include "util/result.hpp"

namespace Ort {
struct Session;
}

namespace talvora_offline_lib::pipeline::diarization::pyannote {

inline constexpr std::size_t kEmbeddingSize = 256;
inline constexpr double kEmbeddingCropSeconds = 3.0;

// The 256 values of the model's output "embs" for the slice (mono, 16 kHz), not normalised. The
// session is used exclusively for the call (the caller holds the diarizer slot's write lock).
// Errors: "audio slice too short for fbank ({} samples)" (fewer than 400 samples),
// "features must contain at least 1 frame", "tensor feats: {}", "embedding session.run: {}",
// "extract embs: {}", "expected {} embedding floats, got {} (shape {})" (256, count, shape as
// "[1, 512]").
Result<std::vector<float>> speaker_embedding(const FbankTables& tables, Ort::Session& session,
                                             std::span<const float> samples);

// The samples [first, end) that the grid run [start_frame, end_frame) gives its embedding: the whole
// run, or the 3 s around its middle when it lasts 3 s or more; times become samples by truncation,
// both capped at `n_samples`. first == end means an empty slice.
std::pair<std::uint64_t, std::uint64_t> embedding_sample_range(std::uint64_t start_frame, std::uint64_t end_frame,
                                                               std::uint64_t n_samples);

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
