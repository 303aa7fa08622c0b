#pragma once
// Loading whisper.cpp contexts: one context per model, created without a decoding state (each
// decode makes its own), with DTW token timestamps so every token carries an aligned time.
#include <filesystem>
#include <string_view>

#include "pipeline/stt/backend.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::stt::whisper {

// Which cross-attention heads the DTW alignment reads. Values are whisper.cpp's
// whisper_alignment_heads_preset.
struct AlignmentSetting {
  int preset = 0;
  int n_top = -1;
  bool operator==(const AlignmentSetting&) const = default;
};

// The tiny.en and large-v3-turbo models have published alignment heads; for the others all heads of
// the four top-most text layers stand in.
AlignmentSetting alignment_for_model(std::string_view model_id);

// Errors: those of check_whisper_model_file (model_file.hpp), "create whisper context {path}: Failed
// to create a new whisper context." and, for a path with a NUL byte, "... A null byte was detected
// in a user-provided string. Index: {}".
Result<WhisperBackend> load_whisper_context(std::string_view model_id, const std::filesystem::path& model_path);

// Sends whisper.cpp's and ggml's log lines to our logger at debug level. Idempotent.
void route_whisper_logs();

}  // namespace talvora_offline_lib::pipeline::stt::whisper
