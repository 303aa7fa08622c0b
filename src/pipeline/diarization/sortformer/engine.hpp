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

// Loads the model (blocking; run it off the task threads) with `intra_threads` intra-op threads (at
// least 1) and one inter-op thread. Fails with "load sortformer model: {}" around the engine's error:
// "ONNX Runtime error: File at `{}` does not exist" or another ONNX Runtime text, the Config error
// for a model without preds_diar/preds_hires, or the interface and metadata checks of
// model_interface.hpp (a model whose inputs, outputs or silence embedding the engine cannot use).
Result<std::unique_ptr<SortformerEngine>> load_sortformer(const std::filesystem::path& model,
                                                          std::uint32_t intra_threads);

// The runs of a whole 16 kHz mono recording, sorted by start sample then speaker; every run has
// start < end <= samples.size(). The engine is used exclusively for the call and its stream state is
// reset before and after, so nothing carries over between calls, failed or not. `progress` (may be
// empty) is called after every chunk. Errors, with their kind prefix:
//   "Model error: stopped after chunk {} of {}" when progress answered false;
//   "Model error: Failed to extract {}: {}", "Model error: Expected 3D tensor for {}, got shape: {}",
//   "Model error: {} has shape {}; expected [1, at least {}, {}]" for outputs the engine cannot read;
//   "ONNX Runtime error: {}" from tensor creation or the run;
//   "Audio processing error: {}" from the front end.
Result<std::vector<SampleRun>> sortformer_diarize(SortformerEngine& engine, std::span<const float> samples,
                                                  const ChunkProgress& progress);

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
