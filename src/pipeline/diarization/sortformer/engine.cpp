/*
 * Runs a streaming speaker model over a whole recording, chunk by chunk, and turns its frame
 * probabilities into speaker runs. For each chunk diarize computes features, ChunkRunner feeds
 * them to the model with the speaker cache and FIFO, and update_stream folds the results back into
 * that state for the next chunk. The order matters: row offsets into the outputs follow from the
 * cache and FIFO sizes before the update. The state lives in the engine, so one engine can serve
 * only one recording at a time.
 */
#include "pipeline/diarization/sortformer/engine.hpp"

#include <fmt/core.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "onnx/env.hpp"
#include "pipeline/diarization/sortformer/engine_state.hpp"
#include "pipeline/diarization/sortformer/errors.hpp"
#include "pipeline/diarization/sortformer/model_interface.hpp"

namespace talvora_offline_lib::pipeline::diarization::sortformer {

SortformerEngine::SortformerEngine() = default;
SortformerEngine::~SortformerEngine() = default;

// Clears only what a recording leaves behind; model, configuration and silence embedding stay.
// Predictions become absent rather than empty, which update_stream reads as a cache that has not
// overflowed yet.
void reset_stream_state(SortformerEngine& engine) {
  engine.state.spkcache.embeddings.clear();
  engine.state.spkcache.predictions.reset();
  engine.state.fifo.clear();
  engine.state.fifo_predictions.clear();
}

namespace {

std::string ort_error(std::string_view message) { return sortformer_error(SortformerErrorKind::OnnxRuntime, message); }

Result<std::unique_ptr<Ort::Session>> open_session(const std::filesystem::path& model, std::uint32_t intra_threads) {
  // With an error code the check does not throw; a lookup that fails counts as a missing file.
  std::error_code ec;
  if (!std::filesystem::exists(model, ec)) return err(ort_error(fmt::format("File at `{}` does not exist", model.string())));
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    // ONNX Runtime takes 0 as leave to choose the thread count itself, so at least 1 is passed.
    options.SetIntraOpNumThreads(static_cast<int>(std::max<std::uint32_t>(intra_threads, 1)));
    options.SetInterOpNumThreads(1);
    // The diarizer runs beside the speech engine on the parallel path, and whisper's own threads
    // spin while they wait: idle threads of ours sleep instead of taking cores from them.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    return std::make_unique<Ort::Session>(onnx::ort_env(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    return err(ort_error(e.what()));
  }
}

// The engine is handed out only after every check has passed; a failure on the way destroys it
// together with its session.
Result<std::unique_ptr<SortformerEngine>> load(const std::filesystem::path& path, std::uint32_t intra_threads) {
  auto engine = std::make_unique<SortformerEngine>();
  engine->model = TRY(open_session(path, intra_threads));
  const auto metadata = TRY(read_custom_metadata(*engine->model));
  engine->static_shapes = TRY(check_model_interface(*engine->model));
  engine->silence_embedding = TRY(silence_embedding_from(metadata));
  reset_stream_state(*engine);
  return engine;
}

// Rows [from, to) of a row-major matrix of `width` columns, appended to `out`.
void append_rows(std::vector<float>& out, const float* data, std::size_t width, std::size_t from, std::size_t to) {
  // The source must not lie inside out, since the insertion may move its storage.
  out.insert(out.end(), data + from * width, data + to * width);
}

// The model's outputs for one chunk, checked to hold the rows the update reads.
struct ChunkOutputs {
  OutputRows diar, hires, embs;
};

// The input tensors wrap existing memory instead of copying it. That is why the lengths are a
// member, and why chunk, cache and FIFO must stay unchanged until Run returns.
class ChunkRunner {
 public:
  explicit ChunkRunner(SortformerEngine& engine) : engine_(engine) {}

  // Runs the model on `chunk` (rows × 128, its first `valid` rows real) with the current cache and FIFO.
  Result<std::vector<Ort::Value>> run(std::vector<float>& chunk, std::size_t valid, std::size_t rows) {
    StreamState& st = engine_.state;
    const auto s = static_cast<std::int64_t>(st.spkcache.frames());
    const auto f = static_cast<std::int64_t>(st.fifo_frames());
    lengths_ = {static_cast<std::int64_t>(valid), s, f};
    const std::array<std::int64_t, 3> chunk_shape{1, static_cast<std::int64_t>(rows), static_cast<std::int64_t>(kMelBins)};
    const std::array<std::int64_t, 3> cache_shape{1, s, static_cast<std::int64_t>(kEmbeddingWidth)};
    const std::array<std::int64_t, 3> fifo_shape{1, f, static_cast<std::int64_t>(kEmbeddingWidth)};
    const std::array<std::int64_t, 1> length_shape{1};
    try {
      const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      std::array<Ort::Value, 6> inputs{
          Ort::Value::CreateTensor<float>(memory, chunk.data(), chunk.size(), chunk_shape.data(), 3),
          Ort::Value::CreateTensor<std::int64_t>(memory, &lengths_[0], 1, length_shape.data(), 1),
          Ort::Value::CreateTensor<float>(memory, data_or_dummy(st.spkcache.embeddings), st.spkcache.embeddings.size(),
                                          cache_shape.data(), 3),
          Ort::Value::CreateTensor<std::int64_t>(memory, &lengths_[1], 1, length_shape.data(), 1),
          Ort::Value::CreateTensor<float>(memory, data_or_dummy(st.fifo), st.fifo.size(), fifo_shape.data(), 3),
          Ort::Value::CreateTensor<std::int64_t>(memory, &lengths_[2], 1, length_shape.data(), 1)};
      // The names must stay in the order of the inputs array, and the output names in the order
      // diarize indexes the values.
      static constexpr const char* kIn[] = {"chunk", "chunk_lengths", "spkcache", "spkcache_lengths", "fifo", "fifo_lengths"};
      static constexpr const char* kOut[] = {"preds_diar", "preds_hires", "chunk_pre_encode_embs"};
      return engine_.model->Run(Ort::RunOptions{nullptr}, kIn, inputs.data(), inputs.size(), kOut, 3);
    } catch (const Ort::Exception& e) {
      return err(ort_error(e.what()));
    }
  }

 private:
  // An empty cache or FIFO still needs a valid pointer for its [1, 0, 512] tensor.
  float* data_or_dummy(std::vector<float>& v) { return v.empty() ? &dummy_ : v.data(); }

  SortformerEngine& engine_;
  std::array<std::int64_t, 3> lengths_{};
  float dummy_ = 0.0f;
};

// Moves this chunk's frames into the FIFO, the FIFO's overflow into the cache, and compresses the
// cache when it outgrows its capacity. `s` and `f` are the sizes before the chunk, `n` the chunk's
// output frames.
void update_stream(SortformerEngine& engine, const ChunkOutputs& out, std::size_t s, std::size_t f, std::size_t n) {
  // Embeddings and predictions of the FIFO must keep equal row counts. After the two appends below
  // both hold f + n rows.
  StreamState& st = engine.state;
  const StreamConfig& cfg = engine.config;
  append_rows(st.fifo, out.embs.data, kEmbeddingWidth, 0, n);
  // The FIFO's predictions are re-estimated on every chunk: rows S..S+F, then the chunk's.
  st.fifo_predictions.clear();
  append_rows(st.fifo_predictions, out.diar.data, kSpeakers, s, s + f + n);

  const std::size_t fifo_now = f + n;
  if (fifo_now <= cfg.fifo_len) return;
  // Moves at least a whole update period at once, so the cache does not change on every chunk.
  // With fifo_len 100, a period of 50 and 106 frames waiting, 50 are moved and 56 stay; the outer
  // min keeps the count within the FIFO.
  const std::size_t pop = std::min(fifo_now, std::max(cfg.spkcache_update_period, fifo_now - cfg.fifo_len));
  const auto emb_end = st.fifo.begin() + static_cast<std::ptrdiff_t>(pop * kEmbeddingWidth);
  const auto pred_end = st.fifo_predictions.begin() + static_cast<std::ptrdiff_t>(pop * kSpeakers);
  st.spkcache.embeddings.insert(st.spkcache.embeddings.end(), st.fifo.begin(), emb_end);
  // Copied before the erase because these rows may be needed below, either for existing
  // predictions or to build the first ones.
  std::vector<float> popped(st.fifo_predictions.begin(), pred_end);
  st.fifo.erase(st.fifo.begin(), emb_end);
  st.fifo_predictions.erase(st.fifo_predictions.begin(), pred_end);
  if (st.spkcache.predictions) st.spkcache.predictions->insert(st.spkcache.predictions->end(), popped.begin(), popped.end());

  if (st.spkcache.frames() <= cfg.spkcache_len) return;
  // On the first overflow the older rows have no stored predictions yet, so the current output's
  // rows 0 to s supply them. With the popped rows that makes one per cached embedding, as
  // compress_speaker_cache requires. Later overflows keep the stored values.
  if (!st.spkcache.predictions) {
    std::vector<float> preds;
    append_rows(preds, out.diar.data, kSpeakers, 0, s);
    preds.insert(preds.end(), popped.begin(), popped.end());
    st.spkcache.predictions = std::move(preds);
  }
  compress_speaker_cache(st.spkcache, engine.silence_embedding, cfg.spkcache_len);
}

Result<std::vector<SampleRun>> diarize(SortformerEngine& engine, std::span<const float> samples,
                                       const ChunkProgress& progress) {
  reset_stream_state(engine);
  const StreamConfig& cfg = engine.config;
  const std::size_t n_frames = sortformer_frame_count(samples.size());
  const std::size_t chunk_frames = cfg.chunk_len * kSubsampling;
  const std::size_t window_frames = (cfg.chunk_len + cfg.right_context) * kSubsampling;
  // Rounds up so a partial last chunk is processed, and runs one chunk even when there are no
  // frames.
  const std::size_t n_chunks = std::max<std::size_t>(1, (n_frames + chunk_frames - 1) / chunk_frames);

  std::vector<float> hires;
  hires.reserve((n_frames + kSubsampling) * kSpeakers);
  ChunkRunner runner(engine);
  for (std::size_t k = 0; k < n_chunks; ++k) {
    const std::size_t start = k * chunk_frames;
    // Windows overlap: each reaches right_context beyond its chunk, but the next starts only
    // chunk_frames later. Near the end of the recording the window is cut short.
    const std::size_t end = std::min(n_frames, start + window_frames);
    const std::size_t valid = end - start;
    std::vector<float> chunk = TRY(sortformer_features(samples, start, end, engine.front_end));
    // A model with static shapes needs the full window each time; otherwise valid is rounded up to
    // a multiple of kSubsampling. The added rows are zeros, and the model learns the real count
    // from chunk_lengths.
    const std::size_t rows =
        engine.static_shapes ? window_frames : (valid + kSubsampling - 1) / kSubsampling * kSubsampling;
    chunk.resize(rows * kMelBins, 0.0f);

    // Taken before update_stream changes the state, since the model's output rows are laid out as
    // cache, FIFO, then chunk.
    const std::size_t s = engine.state.spkcache.frames();
    const std::size_t f = engine.state.fifo_frames();
    // The cap drops the right context's output. If kSubsampling were 8 and chunk_len 10, 50 valid
    // rows would give 7 frames and 100 would give 10.
    const std::size_t n = std::min((valid + kSubsampling - 1) / kSubsampling, cfg.chunk_len);
    auto values = TRY(runner.run(chunk, valid, rows));
    ChunkOutputs out;
    out.diar = TRY(read_output(values[0], "preds_diar", s + f + n, kSpeakers));
    out.hires = TRY(read_output(values[1], "preds_hires", kSubsampling * (s + f + n), kSpeakers));
    out.embs = TRY(read_output(values[2], "chunk_pre_encode_embs", n, kEmbeddingWidth));

    // Skips the rows for cache and FIFO, so each stretch of the recording enters hires once.
    append_rows(hires, out.hires.data, kSpeakers, kSubsampling * (s + f), kSubsampling * (s + f + n));
    update_stream(engine, out, s, f, n);
    // Called after every chunk, the last included; a false return discards the results gathered so
    // far.
    if (progress && !progress(k + 1, n_chunks))
      return err(sortformer_error(SortformerErrorKind::Model, fmt::format("stopped after chunk {} of {}", k + 1, n_chunks)));
  }
  // The last chunk's output is rounded up to whole subsampled frames, so rows past the recording's
  // end are cut.
  hires.resize(std::min(hires.size(), n_frames * kSpeakers));
  return sortformer_postprocess(hires, engine.postprocess, samples.size());
}

}  // namespace

Result<std::unique_ptr<SortformerEngine>> load_sortformer(const std::filesystem::path& model, std::uint32_t intra_threads) {
  auto engine = TRY_CTX(load(model, intra_threads), "load sortformer model");
  return engine;
}

Result<std::vector<SampleRun>> sortformer_diarize(SortformerEngine& engine, std::span<const float> samples,
                                                  const ChunkProgress& progress) {
  // Whatever happens, nothing of this recording is left for the next one.
  auto runs = diarize(engine, samples, progress);
  // Also reached when diarize failed or was stopped, because its result is held here instead of
  // being passed on at once.
  reset_stream_state(engine);
  return runs;
}

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer
