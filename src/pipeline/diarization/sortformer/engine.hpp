#pragma once
// The streaming Sortformer speaker diarizer: one ONNX model run chunk by chunk over the recording
// with a speaker cache and a FIFO of recent frames, its activity turned into per-speaker runs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pipeline/diarization/backend.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::diarization::sortformer {

class SortformerEngine;

// Called after each chunk with (chunks done, total chunks); false stops the run.
using ChunkProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Loads the model (blocking; run it off the task threads). Fails with "load sortformer model: {}".
Result<std::unique_ptr<SortformerEngine>> load_sortformer(const std::filesystem::path& model,
                                                          std::uint32_t intra_threads);

// The runs of a whole 16 kHz mono recording, sorted by start sample then speaker; every run has
// start < end <= samples.size(). The engine is used exclusively for the call. The error text carries
// its kind prefix ("ONNX Runtime error: ", "Model error: ", "Config error: ",
// "Audio processing error: ").
Result<std::vector<SampleRun>> sortformer_diarize(SortformerEngine& engine, std::span<const float> samples,
                                                  const ChunkProgress& progress);

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
