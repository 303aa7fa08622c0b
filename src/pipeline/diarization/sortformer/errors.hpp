#pragma once
// The Sortformer engine's error kinds and their text forms ("Model error: ..."): every failure of
// the engine reaches its caller as one text that starts with its kind.
#include <string>
#include <string_view>

namespace talvora_offline_lib::pipeline::diarization::sortformer {

enum class SortformerErrorKind { Io, OnnxRuntime, AudioProcessing, Model, Tokenizer, Config };

// "IO error: ", "ONNX Runtime error: ", "Audio processing error: ", "Model error: ",
// "Tokenizer error: ", "Config error: ", each followed by `message`.
std::string sortformer_error(SortformerErrorKind kind, std::string_view message);

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
