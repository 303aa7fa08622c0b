#pragma once
// Loading whisper.cpp contexts: one context per model, created without a decoding state (each
// decode makes its own), with DTW token timestamps so every token carries an aligned time.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "pipeline/stt/backend.hpp"
#include "pipeline/stt/whisper/model_file.hpp"
#include "util/result.hpp"

struct whisper_state;

namespace talvora_offline_lib::pipeline::stt::whisper {

// Which cross-attention heads the DTW alignment reads. Values are whisper.cpp's
// whisper_alignment_heads_preset.
struct AlignmentSetting {
  int preset = 0;
  int n_top = -1;
  bool operator==(const AlignmentSetting&) const = default;
};

// The heads whisper.cpp publishes for the model a file's header shows it to be (tiny, base, small and
// medium, English-only or not, large-v3 and large-v3-turbo): the file decides, because a file is
// sometimes placed under another size's name, and heads chosen for another shape time words late
// and cost more. A file of no known shape goes by the model id: tiny.en and large-v3-turbo have
// their published heads, the others all heads of the four top-most text layers.
AlignmentSetting alignment_for_model(std::string_view model_id, const std::optional<WhisperHeader>& shape = {});

// Decoding states of one context, kept between decodes: making a state reserves its compute
// buffers, which costs more than decoding a short window. Thread-safe; a decode takes one for its
// length and gives it back. Holds the context until the last state is freed.
class WhisperStatePool {
 public:
  explicit WhisperStatePool(std::shared_ptr<whisper_context> context);
  ~WhisperStatePool();
  WhisperStatePool(const WhisperStatePool&) = delete;
  WhisperStatePool& operator=(const WhisperStatePool&) = delete;

  // A kept state, else a new one; null when whisper.cpp cannot make one.
  whisper_state* take();
  void give(whisper_state* state);
  std::size_t kept() const;
  // Frees kept states beyond the first `keep`: windows decoded side by side leave one state each.
  void trim(std::size_t keep);

 private:
  std::shared_ptr<whisper_context> context_;
  mutable std::mutex mutex_;
  std::vector<whisper_state*> free_;
};

// Errors: those of check_whisper_model_file (model_file.hpp), "create whisper context {path}: Failed
// to create a new whisper context." and, for a path with a NUL byte, "... A null byte was detected
// in a user-provided string. Index: {}".
Result<WhisperBackend> load_whisper_context(std::string_view model_id, const std::filesystem::path& model_path);

// Sends whisper.cpp's and ggml's log lines to our logger at debug level. Idempotent.
void route_whisper_logs();

}  // namespace talvora_offline_lib::pipeline::stt::whisper
