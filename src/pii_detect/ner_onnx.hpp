#pragma once
// The NER pass: a multilingual token-classification model (XLM-R, int8, through ONNX Runtime) finds
// names of people, organisations and places, dates of birth and roles in a job's lines. Long lines
// are read in overlapping windows of 500 tokens; token labels are decoded as BIO spans, widened to
// whole words, merged and cleaned, and kept when the model is confident enough.
//
//   auto model = ner_session_builder(dir / "eu-pii-xlmr-int8.onnx", dir / "eu-pii-tokenizer.json");
//   NerSlot slot;  slot.model = std::move(*model);
//   auto mentions = ner_inference(slot, lines, registry_profile.categories);
#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/tokenizer/tokenizer.hpp"
#include "pii_detect/detection_types.hpp"
#include "settings/pii_profile.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pii_detect {

inline constexpr std::string_view kNerLogTarget = "talvora_offline_lib::pii_detect::ner_onnx";
inline constexpr std::string_view kNerModelFile = "eu-pii-xlmr-int8.onnx";
inline constexpr std::string_view kNerTokenizerFile = "eu-pii-tokenizer.json";

inline constexpr std::size_t kNerWindow = 500;
inline constexpr std::size_t kNerStride = 400;
inline constexpr std::size_t kNerLabels = 69;
inline constexpr float kNerThreshold = 0.5F;

// The session and its tokenizer, loaded together.
struct PiiNerModel {
  Ort::Session session{nullptr};
  onnx::tokenizer::Tokenizer tokenizer;
};

// The process's one NER model: empty until a detection finds both files; the mutex is held for a
// whole pass.
struct NerSlot {
  std::mutex mutex;
  std::optional<PiiNerModel> model;
};

// Loads the model and its tokenizer. Errors: "ort builder: ", "set optimization: ", "set intra
// threads: ", "commit ner model {path}: ", "ner model missing 'input_ids' input (got [\"a\", \"b\"])",
// "ner model missing 'logits' output", "load ner tokenizer {path}: ".
Result<PiiNerModel> ner_session_builder(const std::filesystem::path& model_path,
                                        const std::filesystem::path& tokenizer_path);

// The mentions of the lines in line order, by start within a line, for the enabled categories
// (`categories` as the registry's profile holds them). Errors, which end the pass without
// mentions: "ner session vanished", "ner tokenize: ", "tensor input_ids: ", "ner session.run: ",
// "extract logits: ", "unexpected logits shape [1, 12, 70], want [1, 12, 69]".
Result<std::vector<PiiMention>> ner_inference(NerSlot& slot, std::span<const DetectionLine> lines,
                                              const std::vector<settings::CategoryConfig>& categories);

// ---- the parts, for tests and the benchmark

// One token of an encoding with its byte range in the text (empty for special tokens and for
// pieces that hold no character of the text).
struct NerToken {
  std::uint32_t id = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};
// The encoding with special tokens, each token placed in the text.
Result<std::vector<NerToken>> ner_encode(const onnx::tokenizer::Tokenizer& tokenizer, std::string_view text);

// The model input ids of each window of an encoding: the begin token, up to 500 content tokens
// (windows start every 400), the end token. None for fewer than two tokens.
std::vector<std::vector<std::int64_t>> ner_window_ids(std::span<const NerToken> tokens);

// The model's scores for one window's ids: the output shape and its values, row-major.
struct NerLogits {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};
using NerWindowRunner = std::function<Result<NerLogits>(std::span<const std::int64_t> ids)>;

// One line's mentions from its encoding, asking `run` for each window's scores.
Result<std::vector<PiiMention>> ner_line_mentions(std::string_view text, std::uint64_t position,
                                                  std::span<const NerToken> tokens, const NerWindowRunner& run,
                                                  const std::vector<settings::CategoryConfig>& categories);

// Runs the session on one window.
Result<NerLogits> ner_run_window(Ort::Session& session, std::span<const std::int64_t> ids);

// The label column of "B-TYPE" / "I-TYPE"; none for an unknown type or a type without I- label.
std::optional<std::size_t> ner_label_column(std::string_view label);

}  // namespace talvora_offline_lib::pii_detect
