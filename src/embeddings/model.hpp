#pragma once
// The sentence-embedding model (BGE-M3, int8 ONNX export) and its tokenizer: texts become unit-length
// 1024-value vectors, 32 texts per model run. The model is fetched into the models folder and
// loaded on first use, once per process, into EmbedState, where it stays until the process ends.
//
//   TRY(ensure_embedding_session(embed, load_options));
//   auto floats = TRY(encode_with_state(embed, {"hello"}, "embedding session not loaded"));
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::app {
class EventSink;
}
namespace talvora_offline_lib::platform {
class SystemProbe;
}

namespace talvora_offline_lib::embeddings {

// The version name stored beside every vector; a vector stored under another name is stale.
inline constexpr std::string_view kModelVersion = "bge-m3.int8.v1";
inline constexpr std::size_t kEmbeddingDim = 1024;
inline constexpr std::size_t kEmbeddingBatch = 32;
inline constexpr std::size_t kMaxTokensPerText = 512;
inline constexpr std::string_view kModelId = "bge-m3-int8";
inline constexpr std::string_view kTokenizerId = "bge-m3-tokenizer";
inline constexpr std::string_view kModelFile = "bge-m3-int8.onnx";
inline constexpr std::string_view kTokenizerFile = "bge-m3-tokenizer.json";

// What turns texts into vectors: the loaded model, or a stand-in whose vectors a test chooses.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // One flat sequence, kEmbeddingDim floats per text, in input order. `texts` is not empty.
  virtual Result<std::vector<float>> encode(const std::vector<std::string>& texts) const = 0;
};

// The loaded model.
class EmbeddingSession final : public Embedder {
 public:
  struct Impl;
  explicit EmbeddingSession(std::unique_ptr<Impl> impl);
  ~EmbeddingSession() override;

  // Errors: "tokenizer.encode_batch: {}", "tokenizer returned zero-length sequence", "tensor
  // input_ids: {}" (and attention_mask, token_type_ids), "bge-m3 session.run: {}", "extract
  // last_hidden_state: {}", "unexpected hidden state shape {}, want [{}, {}, {}]".
  Result<std::vector<float>> encode(const std::vector<std::string>& texts) const override;

  bool has_token_type_ids() const;
  std::size_t batch_size() const { return kEmbeddingBatch; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the session (layout-level optimisation, up to 16 intra-op threads) and reads the tokenizer.
// Errors: "session builder: {}", "set optimization: {}", "set intra threads: {}", "commit bge-m3
// model {path}: {}", "embedding model missing 'input_ids' input (got [...])" (and 'attention_mask'
// input, 'last_hidden_state' output), "load tokenizer {path}: {}".
Result<std::unique_ptr<EmbeddingSession>> open_embedding_model(const std::filesystem::path& model,
                                                               const std::filesystem::path& tokenizer);

// The vectors of `texts` (flat, kEmbeddingDim per text).
Result<std::vector<float>> encode_embedding_batch(const Embedder& session, const std::vector<std::string>& texts);

// First-token pooling and scaling to unit length of one run's hidden state laid out as
// [run][seq_len][kEmbeddingDim]; appends `run` vectors to `out`. A vector whose length is at most
// single-precision epsilon is kept as it is.
void pool_first_token(std::span<const float> hidden, std::size_t run, std::size_t seq_len, std::vector<float>& out);

using EmbedderHandle = std::shared_ptr<const Embedder>;

// The process-wide model slot: empty until the first successful load, then loaded for good.
class EmbedState {
 public:
  using Opener = std::function<Result<EmbedderHandle>(const std::filesystem::path& model,
                                                      const std::filesystem::path& tokenizer)>;
  EmbedState();

  // The stored model, or null.
  EmbedderHandle current() const { return *slot_.read(); }
  // Stores `embedder` unless one is stored already (the first one stays).
  void store(EmbedderHandle embedder);

  // What loads the files (open_embedding_model unless a test replaces it).
  void set_opener(Opener opener) { opener_ = std::move(opener); }
  const Opener& opener() const { return opener_; }
  // Held by the one caller that downloads and loads; the others wait for it with their own token
  // and deadline, and then find the model.
  util::runtime::WaitResult<util::runtime::SemaphorePermit> take_load_turn(
      const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline) {
    return load_turn_.acquire(cancel, deadline);
  }

 private:
  mutable util::runtime::RwLock<EmbedderHandle> slot_;
  Opener opener_;
  util::runtime::Semaphore load_turn_{1};
};

struct EmbedLoadOptions {
  std::filesystem::path app_data_dir;  // the models folder is resolved from here
  std::shared_ptr<app::EventSink> events;  // download progress; none when null
  std::shared_ptr<const platform::SystemProbe> probe;  // free disk space; this system's when null
  // Ends every look at the models folder, the download and the load (each on a thread of its own,
  // the load at most models::kModelLoadWait): the caller's token (the command's, the job's, shutdown).
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
  // Ends the wait for another caller's download and load, the looks and the load: the caller's own
  // deadline, when it has one.
  util::runtime::Deadline deadline = util::runtime::kNoDeadline;
};

// `options` with its waits ended by `cancel` (and `deadline`) instead.
inline EmbedLoadOptions waiting_with(EmbedLoadOptions options, util::runtime::CancellationToken cancel,
                                     util::runtime::Deadline deadline = util::runtime::kNoDeadline) {
  options.cancel = std::move(cancel);
  options.deadline = deadline;
  return options;
}

// Loads the model unless one is stored, first downloading whichever of the two files is missing (a
// file counts as present when it is a non-empty regular file). Concurrent first callers share one
// download and one load: one that finds a load under way waits for it until its token or deadline
// ("wait for the embedding model's load: cancelled", or "... timed out"). Errors: those, those of
// models_dir, the downloader, open_embedding_model, util::outside's waits ("look at the models
// folder: ...") and "join embedding session load: {}" (models::load_from_models_folder's).
Status ensure_embedding_session(EmbedState& embed, const EmbedLoadOptions& options);

// Whether the model can serve without a download: it is loaded, or both of its files are in the
// models folder as non-empty files. False when the models folder cannot be made, or its look ends
// first (`cancel`, or util::outside's limit).
bool embedding_model_present(const EmbedState& embed, const std::filesystem::path& app_data_dir,
                             const util::runtime::CancellationToken& cancel);

// Loads the model if needed and encodes "warmup" once, ignoring the outcome of the encoding.
// Errors: those of ensure_embedding_session and "join embedding prewarm: {}".
Status prewarm_embedding(EmbedState& embed, const EmbedLoadOptions& options);

// The calling pattern of every encoder: the stored model encodes `texts`; with none stored the call
// fails with `not_loaded` (each caller names its own text).
Result<std::vector<float>> encode_with_state(const EmbedState& embed, const std::vector<std::string>& texts,
                                             std::string_view not_loaded);

}  // namespace talvora_offline_lib::embeddings
