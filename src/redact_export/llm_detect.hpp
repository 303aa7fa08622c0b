#pragma once
// The language-model part of detection: passages in batches of four, the model asked for the
// persons, organizations and addresses in them, and every literal it quotes mapped back to a span
// of its passage (exactly, else ignoring case with offsets mapped through the case mapping).
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "redact_export/patterns.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::redact_export {

// One completion: the prompt text and the cap on new tokens; the reply or an error text. The
// local provider runs the loaded model with seed 7, no reasoning, no grammar, temperature 0.6.
using PiiCompletion = std::function<Result<std::string>(const std::string& prompt, int max_new_tokens)>;

// The model spans of one batch (1 to 4 passages), or the completion's error.
Result<std::vector<std::vector<PiiSpan>>> llm_detect_batch(const std::vector<std::string>& passages,
                                                           const PiiCompletion& complete);

// A byte range of `passage` that lower-cases to `needle_lower` (not overlapping `claimed`), found
// in the lower-cased passage and mapped back to the passage's own bytes.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::optional<ByteRange> find_ignoring_case(std::string_view passage, std::string_view literal,
                                            const std::vector<ByteRange>& claimed);

}  // namespace talvora_offline_lib::redact_export
