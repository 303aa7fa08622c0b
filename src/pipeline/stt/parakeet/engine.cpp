/*
 * Turns the path of an encoder model into an engine ready for decoding. parakeet_model_files
 * derives the sibling paths; load_parakeet then reads the tokenizer, checks its vocabulary and
 * opens the two ONNX sessions with one shared thread count. Failures come back as a Result error,
 * and ONNX Runtime exceptions from session setup are caught and reworded on the way. The engine is
 * filled in while load_parakeet alone holds it, then handed out as a pointer to const.
 */
#include "pipeline/stt/parakeet/engine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "jobs/resources.hpp"
#include "onnx/env.hpp"
#include "onnx/session.hpp"
#include "pipeline/stt/parakeet/sessions.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::parakeet";
constexpr std::string_view kEncoderSuffix = "-encoder.onnx";
constexpr std::uint32_t kMaxThreads = 16;

std::uint32_t resolve_threads(std::optional<std::uint32_t> requested);

}  // namespace

Result<Ort::Session> build_parakeet_session(const std::filesystem::path& model, std::uint32_t threads) {
  Ort::SessionOptions options = TRY(onnx::layout_session_options("create session options", static_cast<int>(threads)));
  // Each ONNX Runtime call has its own try block, so the error text names the step that failed.
  try {
    // Idle intra-op threads sleep instead of spinning, so a resident engine costs no CPU between decodes.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  } catch (const Ort::Exception& e) {
    return err(fmt::format("set intra-op spinning: {}", e.what()));
  }
  try {
    options.SetInterOpNumThreads(1);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("set inter threads: {}", e.what()));
  }
  try {
    return Ort::Session(onnx::ort_env(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("commit {}: {}", model.string(), e.what()));
  }
}

// Defaulted here because destroying the unique_ptr needs the full ParakeetSessions type, which the
// header only declares.
ParakeetEngine::ParakeetEngine() = default;
ParakeetEngine::~ParakeetEngine() = default;

Result<ParakeetModelFiles> parakeet_model_files(const std::filesystem::path& encoder) {
  const std::string name = encoder.filename().string();
  if (!util::is_valid_utf8(name) || !name.ends_with(kEncoderSuffix))
    return err(fmt::format("{} is not a `<name>-encoder.onnx`", encoder.string()));
  // For `m/a-encoder.onnx` the stem is `a`, giving `m/a-decoder.onnx` and `m/a-tokenizer.json`.
  const std::string stem = name.substr(0, name.size() - kEncoderSuffix.size());
  return ParakeetModelFiles{encoder, encoder.parent_path() / (stem + "-decoder.onnx"),
                            encoder.parent_path() / (stem + "-tokenizer.json")};
}

std::uint32_t default_parakeet_threads(std::optional<std::uint64_t> performance_cores,
                                       std::optional<std::uint64_t> physical_cores, std::uint64_t logical_cpus) {
  // A performance core count of 0 is treated as unknown. With 0 performance and 24 physical cores
  // n is 24, cut to 16 below; a physical count of 0 is kept and the clamp raises it to 1.
  std::uint64_t n = logical_cpus;
  if (performance_cores && *performance_cores != 0) {
    n = *performance_cores;
  } else if (physical_cores) {
    n = *physical_cores;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, kMaxThreads));
}

Result<std::vector<std::string>> parakeet_vocabulary(const PieceTokenizer& tokenizer,
                                                     const std::filesystem::path& tokenizer_path) {
  const auto blank = tokenizer.token_to_id("<blank>");
  // The blank id doubles as the number of text pieces, on which blank_id() and the score layout in
  // greedy_tdt rely. With 5 tokens `<blank>` must be id 4, and ids 0 to 3 become the vocabulary.
  if (!blank || static_cast<std::size_t>(*blank) + 1 != tokenizer.vocab_size_with_added())
    return err(fmt::format("{}: `<blank>` is not the last token", tokenizer_path.string()));
  std::vector<std::string> vocabulary;
  vocabulary.reserve(*blank);
  for (std::uint32_t id = 0; id < *blank; ++id) {
    auto piece = tokenizer.id_to_token(id);
    if (!piece) return err(fmt::format("tokenizer has no token {}", id));
    vocabulary.push_back(std::move(*piece));
  }
  return vocabulary;
}

Result<std::shared_ptr<const ParakeetEngine>> load_parakeet(std::string_view model_id, const ParakeetModelFiles& files,
                                                            std::optional<std::uint32_t> threads) {
  const std::uint32_t n_threads = resolve_threads(threads);
  auto engine = std::make_shared<ParakeetEngine>();
  // The tokenizer goes first, so a bad vocabulary is reported before either network is opened.
  engine->tokenizer = TRY(read_piece_tokenizer(files.tokenizer));
  engine->vocabulary = TRY(parakeet_vocabulary(*engine->tokenizer, files.tokenizer));
  Ort::Session encoder = TRY(build_parakeet_session(files.encoder, n_threads));
  Ort::Session decoder = TRY(build_parakeet_session(files.decoder, n_threads));
  // GuardedSession holds a mutex and cannot be moved, so both are constructed in place inside the
  // braces.
  engine->sessions.reset(new ParakeetSessions{GuardedSession(std::move(encoder)), GuardedSession(std::move(decoder))});
  engine->threads = n_threads;
  engine->model_id = std::string(model_id);
  TLOG_INFO(kLogTarget, "Parakeet sessions loaded", {"model_id", engine->model_id}, {"encoder", files.encoder},
            {"pieces", engine->vocabulary.size()}, {"threads", n_threads});
  return std::shared_ptr<const ParakeetEngine>(std::move(engine));
}

namespace {

std::uint32_t resolve_threads(std::optional<std::uint32_t> requested) {
  // An explicit request is raised to at least 1 but not capped at kMaxThreads; the cap applies to
  // the default count.
  if (requested) return std::max<std::uint32_t>(*requested, 1);
  const jobs::HardwareInfo& hw = jobs::default_resource_probe().hardware();
  return default_parakeet_threads(hw.n_perf_cores, hw.n_physical_cpus, hw.n_cpus);
}

}  // namespace

}  // namespace talvora_offline_lib::pipeline::stt::parakeet
