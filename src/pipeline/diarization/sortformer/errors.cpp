/*
 * Puts the fixed prefix of an error's kind in front of its message and returns both as one text.
 */
#include "pipeline/diarization/sortformer/errors.hpp"

namespace talvora_offline_lib::pipeline::diarization::sortformer {

std::string sortformer_error(SortformerErrorKind kind, std::string_view message) {
  // Stays empty for a value outside the enum, so such a message would come back without a prefix.
  std::string_view prefix;
  switch (kind) {
    case SortformerErrorKind::Io: prefix = "IO error: "; break;
    case SortformerErrorKind::OnnxRuntime: prefix = "ONNX Runtime error: "; break;
    case SortformerErrorKind::AudioProcessing: prefix = "Audio processing error: "; break;
    case SortformerErrorKind::Model: prefix = "Model error: "; break;
    case SortformerErrorKind::Tokenizer: prefix = "Tokenizer error: "; break;
    case SortformerErrorKind::Config: prefix = "Config error: "; break;
  }
  std::string text(prefix);
  text += message;
  return text;
}

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
