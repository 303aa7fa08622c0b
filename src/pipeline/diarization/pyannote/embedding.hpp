#pragma once
// One speaker embedding per audio slice: filter-bank features and one run of the embedding model.
#include <span>
#include <vector>

#include "pipeline/diarization/pyannote/fbank.hpp"
#include "util/result.hpp"

namespace Ort {
struct Session;
}

namespace talvora_offline_lib::pipeline::diarization::pyannote {

inline constexpr std::size_t kEmbeddingSize = 256;
inline constexpr std::size_t kMinFbankSamples = 400;

// 256 floats. Errors: "audio slice too short for fbank ({} samples)", "tensor feats: {}",
// "embedding session.run: {}", "extract embs: {}", "expected {} embedding floats, got {} (shape {})".
Result<std::vector<float>> speaker_embedding(const FbankTables& tables, Ort::Session& session,
                                             std::span<const float> samples);

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
