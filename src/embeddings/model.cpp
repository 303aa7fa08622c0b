/*
 * Turns texts into normalised vectors with an ONNX model that is loaded on first use into a shared
 * EmbedState. ensure_embedding_session fetches missing files, opens the model through the state's
 * opener and stores it; encode_with_state only uses what is stored, so the load has to come first.
 * Encoding splits the texts into batches, and run_batch tokenizes, pads and runs each one and
 * appends one vector per text. The vectors therefore lie end to end in the order of the texts.
 */
#include "embeddings/model.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "jobs/resources.hpp"
#include "models/catalog.hpp"
#include "models/download.hpp"
#include "models/folder_load.hpp"
#include "models/models_folder.hpp"
#include "onnx/env.hpp"
#include "onnx/session.hpp"
#include "onnx/tensor.hpp"
#include "onnx/tokenizer/tokenizer.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::embeddings {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::embeddings::model";
// The fallback when the tokenizer declares no padding id.
constexpr std::uint32_t kDefaultPadId = 1;

std::string quoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  q.reserve(names.size());
  for (const auto& n : names) q.push_back(fmt::format("\"{}\"", n));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

// An empty file counts as absent, so a zero-byte leftover is downloaded again. status follows
// links, so a link to a regular file with content counts as present.
bool file_present(const std::filesystem::path& p) {
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto size = std::filesystem::file_size(p, ec);
  return !ec && size > 0;
}

// The tensor is a view of `data`, not a copy: the vector must outlive the returned value and must
// not be resized while that value is in use. The constructor's exception becomes an error here, so
// callers can use TRY_CTX.
Result<Ort::Value> i64_tensor(const Ort::MemoryInfo& memory, std::vector<std::int64_t>& data,
                              const std::array<std::int64_t, 2>& shape) {
  try {
    return Ort::Value::CreateTensor<std::int64_t>(memory, data.data(), data.size(), shape.data(), shape.size());
  } catch (const Ort::Exception& e) {
    return err(e.what());
  }
}

}  // namespace

// open_embedding_model fills in the session, has_token_type_ids and pad_id before the object is
// handed out. run_batch leaves them unchanged, and shared use by several callers rests on that.
struct EmbeddingSession::Impl {
  onnx::tokenizer::Tokenizer tokenizer;
  Ort::Session session{nullptr};
  bool has_token_type_ids = false;
  std::uint32_t pad_id = kDefaultPadId;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  explicit Impl(onnx::tokenizer::Tokenizer t) : tokenizer(std::move(t)) {}
  Status run_batch(std::span<const std::string> texts, std::vector<float>& out) const;
};

EmbeddingSession::EmbeddingSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
EmbeddingSession::~EmbeddingSession() = default;
bool EmbeddingSession::has_token_type_ids() const { return impl_->has_token_type_ids; }

// Expects `hidden` to hold run * seq_len * kEmbeddingDim floats, text by text and token by token,
// and does not check it. The first token of text j starts at j * seq_len * kEmbeddingDim, so with
// seq_len 7 text 2 starts at 14 * kEmbeddingDim. The other tokens' vectors are not used.
void pool_first_token(std::span<const float> hidden, std::size_t run, std::size_t seq_len, std::vector<float>& out) {
  for (std::size_t j = 0; j < run; ++j) {
    const float* v = hidden.data() + j * seq_len * kEmbeddingDim;
    float sum = 0.0F;
    for (std::size_t d = 0; d < kEmbeddingDim; ++d) sum += v[d] * v[d];
    const float norm = std::sqrt(sum);
    // A vector of nearly zero length is copied as it is, since dividing by its norm would give NaN
    // or blown-up values. One that starts 3, 4 and is zero elsewhere has norm 5 and becomes 0.6,
    // 0.8.
    const bool scale = norm > std::numeric_limits<float>::epsilon();
    for (std::size_t d = 0; d < kEmbeddingDim; ++d) out.push_back(scale ? v[d] / norm : v[d]);
  }
}

// `out` is touched only by the pooling at the very end, so a batch that fails appends nothing.
Status EmbeddingSession::Impl::run_batch(std::span<const std::string> texts, std::vector<float>& out) const {
  const std::size_t run = texts.size();
  std::vector<std::vector<std::uint32_t>> encodings;
  encodings.reserve(run);
  std::size_t seq_len = 0;
  for (const std::string& text : texts) {
    auto ids = TRY_CTX(tokenizer.encode_truncated(text, kMaxTokensPerText), "tokenizer.encode_batch");
    seq_len = std::max(seq_len, ids.size());
    encodings.push_back(std::move(ids));
  }
  // Reached only when no text of the run gave any id. A single text without ids beside others gets
  // a row of padding whose mask is all 0.
  if (seq_len == 0) return err("tokenizer returned zero-length sequence");

  // Padded on the right to the run's longest text.
  std::vector<std::int64_t> input_ids(run * seq_len, pad_id);
  std::vector<std::int64_t> mask(run * seq_len, 0);
  // Each text is a single segment, so the type ids stay 0; the buffer is empty when the model has
  // no such input.
  std::vector<std::int64_t> type_ids(has_token_type_ids ? run * seq_len : 0, 0);
  // Texts of 3 and 5 ids give seq_len 5: the second row starts at index 5, and positions 3 and 4
  // keep the padding id and mask 0.
  for (std::size_t j = 0; j < run; ++j) {
    for (std::size_t i = 0; i < encodings[j].size(); ++i) {
      input_ids[j * seq_len + i] = encodings[j][i];
      mask[j * seq_len + i] = 1;
    }
  }
  const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(run), static_cast<std::int64_t>(seq_len)};
  // These values point into input_ids, mask and type_ids, so the three vectors must stay alive and
  // unchanged in size until Run returns.
  std::vector<Ort::Value> inputs;
  inputs.push_back(TRY_CTX(i64_tensor(memory, input_ids, shape), "tensor input_ids"));
  inputs.push_back(TRY_CTX(i64_tensor(memory, mask, shape), "tensor attention_mask"));
  std::vector<const char*> names{"input_ids", "attention_mask"};
  // Run pairs names and values by position, so an input has to be added to both lists in the same
  // order.
  if (has_token_type_ids) {
    inputs.push_back(TRY_CTX(i64_tensor(memory, type_ids, shape), "tensor token_type_ids"));
    names.push_back("token_type_ids");
  }
  const char* output_name = "last_hidden_state";
  std::vector<Ort::Value> outputs;
  try {
    // Run is const-safe in ONNX Runtime: one session serves any number of callers at once.
    outputs = const_cast<Ort::Session&>(session).Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(),
                                                     inputs.size(), &output_name, 1);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("bge-m3 session.run: {}", e.what()));
  }
  const onnx::F32View hidden = TRY_CTX(onnx::ort_extract_f32_tensor(outputs.at(0)), "extract last_hidden_state");
  const std::vector<std::int64_t> want{static_cast<std::int64_t>(run), static_cast<std::int64_t>(seq_len),
                                       static_cast<std::int64_t>(kEmbeddingDim)};
  // pool_first_token computes its offsets from these three sizes, so any other shape must be
  // refused before it reads.
  if (hidden.shape != want) {
    return err(fmt::format("unexpected hidden state shape {}, want [{}, {}, {}]", onnx::shape_text(hidden.shape), run,
                           seq_len, kEmbeddingDim));
  }
  pool_first_token(hidden.values, run, seq_len, out);
  return {};
}

// Text i's vector starts at i * kEmbeddingDim of the result. The last batch may be short: with a
// batch size of 8, 20 texts would run as 8, 8 and 4. Each batch is padded to its own longest text.
// If one batch fails, the whole call fails and the vectors of earlier batches are dropped.
Result<std::vector<float>> EmbeddingSession::encode(const std::vector<std::string>& texts) const {
  std::vector<float> out;
  out.reserve(texts.size() * kEmbeddingDim);
  for (std::size_t at = 0; at < texts.size(); at += kEmbeddingBatch) {
    const std::size_t n = std::min(kEmbeddingBatch, texts.size() - at);
    TRY(impl_->run_batch(std::span<const std::string>(texts).subspan(at, n), out));
  }
  return out;
}

Result<std::unique_ptr<EmbeddingSession>> open_embedding_model(const std::filesystem::path& model,
                                                               const std::filesystem::path& tokenizer_path) {
  const int threads = static_cast<int>(jobs::preferred_core_count(jobs::default_resource_probe().hardware()));
  // The thread count is held to 1 to 16: a probe answer of 0 gives 1, and 24 gives 16.
  Ort::SessionOptions options = TRY(onnx::layout_session_options("session builder", std::clamp(threads, 1, 16)));
  Ort::Session session{nullptr};
  try {
    session = Ort::Session(onnx::ort_env(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("commit bge-m3 model {}: {}", model.string(), e.what()));
  }
  const auto inputs = onnx::session_io_names(session, true);
  const auto outputs = onnx::session_io_names(session, false);
  auto has = [](const std::vector<std::string>& v, std::string_view n) { return std::ranges::find(v, n) != v.end(); };
  // Checking the names at load refuses an unsuitable model file here, with the names it does have,
  // and not at the first encode.
  if (!has(inputs, "input_ids"))
    return err(fmt::format("embedding model missing 'input_ids' input (got {})", quoted_names(inputs)));
  if (!has(inputs, "attention_mask"))
    return err(fmt::format("embedding model missing 'attention_mask' input (got {})", quoted_names(inputs)));
  if (!has(outputs, "last_hidden_state"))
    return err(fmt::format("embedding model missing 'last_hidden_state' output (got {})", quoted_names(outputs)));

  auto tok =
      TRY_CTX(onnx::tokenizer::Tokenizer::from_file(tokenizer_path), "load tokenizer {}", tokenizer_path.string());

  auto impl = std::make_unique<EmbeddingSession::Impl>(std::move(tok));
  impl->session = std::move(session);
  // This input is optional: run_batch feeds it only if the model declares it.
  impl->has_token_type_ids = has(inputs, "token_type_ids");
  impl->pad_id = impl->tokenizer.padding_id().value_or(kDefaultPadId);
  TLOG_INFO(kLogTarget, "bge-m3 session ready", {"model", model}, {"tokenizer", tokenizer_path},
            {"inputs", quoted_names(inputs)}, {"outputs", quoted_names(outputs)},
            {"has_token_type_ids", impl->has_token_type_ids});
  return std::make_unique<EmbeddingSession>(std::move(impl));
}

// An empty list is answered without calling the embedder at all.
Result<std::vector<float>> encode_embedding_batch(const Embedder& session, const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<float>{};
  return session.encode(texts);
}

// The default opener loads the real model from the two paths. It refers to nothing in the state,
// so a copy of it can run on a loading thread by itself.
EmbedState::EmbedState()
    : opener_([](const std::filesystem::path& model, const std::filesystem::path& tok) -> Result<EmbedderHandle> {
        return EmbedderHandle(TRY(open_embedding_model(model, tok)));
      }) {}

// The first stored embedder stays; a later one is dropped. The test and the assignment share one
// write guard, so two callers cannot both find the slot empty.
void EmbedState::store(EmbedderHandle embedder) {
  auto guard = slot_.write();
  if (!*guard) *guard = std::move(embedder);
}

Status ensure_embedding_session(EmbedState& embed, const EmbedLoadOptions& options) {
  // The usual case once the model is loaded: no turn is taken and no file is looked at.
  if (embed.current()) return {};
  // One caller downloads and loads; callers that arrive meanwhile wait here, each until its own
  // token or deadline, and then find the model stored instead of fetching and loading hundreds of
  // megabytes a second time.
  auto turn = embed.take_load_turn(options.cancel, options.deadline);
  if (!turn) return err(fmt::format("wait for the embedding model's load: {}", util::runtime::to_string(turn.error())));
  // This second look is made while holding the turn, since another caller may have stored the
  // model after the first look. `turn` stays in scope past embed.store, so looking, loading and
  // storing belong to one turn.
  if (embed.current()) return {};

  // The models folder may lie on a mount that stopped answering: every look, the download and the
  // load wait with the caller's token (and deadline).
  const std::filesystem::path folder = TRY(models::models_dir(options.app_data_dir, options.cancel, options.deadline));
  const std::filesystem::path model_path = folder / std::string(kModelFile);
  const std::filesystem::path tokenizer_path = folder / std::string(kTokenizerFile);
  models::DownloadOptions download{.app_data_dir = options.app_data_dir, .events = options.events.get(),
                                   .probe = options.probe, .cancel = options.cancel};
  // Both files are looked at in one task, which costs one wait on a slow mount. The task copies
  // the paths, so it does not depend on this frame.
  const auto [model_there, tokenizer_there] = TRY(util::outside::run(
      "look at the models folder",
      [model_path, tokenizer_path] { return std::pair(file_present(model_path), file_present(tokenizer_path)); },
      options.cancel, options.deadline));
  if (!model_there) {
    const models::ModelEntry* entry = models::catalog_entry(kModelId);
    // Decimal megabytes for the log line only: 2'300'000'000 bytes show as 2300, and a model
    // without a catalog entry shows as 0.
    const std::uint64_t mb = entry ? entry->size_bytes / 1'000'000 : 0;
    TLOG_INFO(kLogTarget, fmt::format("downloading {} (~{} MB) for first-use auto-indexing", kModelId, mb),
              {"path", model_path});
    TRY(models::download_model_file(kModelId, std::nullopt, download));
  }
  // Each file is fetched on its own account: if the tokenizer's download fails, the next call
  // finds the model file present and fetches only the tokenizer.
  if (!tokenizer_there) {
    TLOG_INFO(kLogTarget, fmt::format("downloading {}", kTokenizerId), {"path", tokenizer_path});
    TRY(models::download_model_file(kTokenizerId, std::nullopt, download));
  }
  // The thread owns what it uses; what a load left behind at its limit builds is never stored.
  EmbedderHandle loaded = TRY(models::load_from_models_folder(
      "join embedding session load",
      [opener = embed.opener(), model_path, tokenizer_path] { return opener(model_path, tokenizer_path); },
      options.cancel, options.deadline));
  embed.store(std::move(loaded));
  return {};
}

// True if the model is loaded or both files are there by the same test that
// ensure_embedding_session uses; it starts no download. A folder that cannot be resolved and a
// look that fails or is cancelled answer false. No deadline is set, so the caller's token is what
// ends a long wait.
bool embedding_model_present(const EmbedState& embed, const std::filesystem::path& app_data_dir,
                             const util::runtime::CancellationToken& cancel) {
  if (embed.current()) return true;
  const auto folder = models::models_dir(app_data_dir, cancel);
  if (!folder) return false;
  const auto present = util::outside::run(
      "look at the models folder",
      [folder = *folder] {
        return file_present(folder / std::string(kModelFile)) && file_present(folder / std::string(kTokenizerFile));
      },
      cancel, util::runtime::kNoDeadline);
  // The first test asks whether the look succeeded, the second what it found.
  return present && *present;
}

// A failed load is answered as an error, but the trial encode's result is dropped, so a failure
// there does not make a loaded model count as missing.
Status prewarm_embedding(EmbedState& embed, const EmbedLoadOptions& options) {
  TRY(ensure_embedding_session(embed, options));
  return util::runtime::run_blocking("embedding prewarm", [&]() -> Status {
    if (EmbedderHandle e = embed.current()) (void)encode_embedding_batch(*e, {"warmup"});
    return {};
  });
}

// Never loads the model: without one the answer is the caller's own `not_loaded` text, even for an
// empty list, because the handle is tested first. `e` holds the handle until encoding ends.
Result<std::vector<float>> encode_with_state(const EmbedState& embed, const std::vector<std::string>& texts,
                                             std::string_view not_loaded) {
  const EmbedderHandle e = embed.current();
  if (!e) return err(std::string(not_loaded));
  return encode_embedding_batch(*e, texts);
}

}  // namespace talvora_offline_lib::embeddings
