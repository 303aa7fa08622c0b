#pragma once
// The Sortformer model's interface as the engine passes and reads it: the checks made at load on
// the declared inputs, outputs and metadata, and on each output after a run, so a model of another
// shape ends in an error text instead of a read past its outputs.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace Ort {
struct Session;
struct Value;
}

namespace talvora_offline_lib::pipeline::diarization::sortformer {

inline constexpr std::size_t kWindowFramesStatic = 3040;

// The model's custom metadata. Fails with "ONNX Runtime error: {}".
Result<std::map<std::string, std::string>> read_custom_metadata(Ort::Session& session);

// Checks the declared inputs and outputs. Fails with
//   "Config error: this ONNX has no preds_diar/preds_hires outputs; it looks like a Sortformer v2
//    export. Export Nemotron-3 Diarization with scripts/export_diar_sortformer",
//   "Config error: this ONNX has no {} input" / "... no chunk_pre_encode_embs output",
//   "Model error: input {} is {}, expected {}" / "Model error: output {} is {}, expected {}" with
//   types and shapes as "f32 [1, ?, 128]" (a declared element type, rank or fixed size that differs
//   from what the engine passes or reads),
//   "Config error: chunk input is declared with {} frames; the engine passes {} per chunk"
// or "ONNX Runtime error: {}". Returns whether the model fixes the chunk length (3040 frames).
Result<bool> check_model_interface(Ort::Session& session);

// The silence embedding from the metadata value of `learnable_sil_emb`: its comma-separated numbers
// when exactly 512 parse, else 512 zeros. Fails with "Config error: learnable_sil_emb holds a value
// that is not a finite number: {}".
Result<std::vector<float>> silence_embedding_from(const std::map<std::string, std::string>& metadata);

// A three-axis float output read after a run, with at least `rows` rows of `columns` values.
struct OutputRows {
  const float* data = nullptr;
  std::size_t rows = 0;
};
// Fails with "Model error: Failed to extract {}: {}", "Model error: Expected 3D tensor for {}, got
// shape: {}" or "Model error: {} has shape {}; expected [1, at least {}, {}]".
Result<OutputRows> read_output(const Ort::Value& value, const char* name, std::size_t rows, std::size_t columns);

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
