#pragma once
// The language-model part of detection: passages in batches of four, the model asked for the
// persons, organizations and addresses in them, and every literal it quotes mapped back to a span
// of its passage (exactly, else ignoring case with offsets mapped through the case mapping).
//
// The model is any LlmProvider, but only one that runs on this machine and is enabled ever sees a
// passage: transcripts hold personal data and never go to a remote service from here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "redact_export/patterns.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::redact_export {

// Whether `provider` may be shown personal data: it works offline and is enabled.
bool may_see_personal_data(const llm::LlmProvider& provider);

// The system and user messages that ask for the personal data of a batch (1 to 4 passages).
std::vector<llm::LlmMessage> pii_batch_messages(const std::vector<std::string>& passages);

// The request options of a batch of `n` passages: 200 new tokens per passage (150 to 800), seed 7,
// no reasoning, temperature 0.6, and a grammar that holds the reply to the JSON rows.
llm::GenerationOptions pii_batch_options(std::size_t n);

// GBNF for a reply to a batch of `n` passages: an array of at most n rows numbered 1 to n, each with
// at most two short literals of the kinds person, organization or address.
std::string pii_reply_grammar(std::size_t n);

struct LlmPiiRow {
  std::string text;
  std::string type;
};
struct LlmPiiBatchRow {
  std::uint64_t i = 0;
  std::vector<LlmPiiRow> spans;
};
// The rows of a reply: the stretch from its first "[" to its last "]" read as an array of rows.
// Nothing when the reply has no such stretch; the reader's error when the stretch is not rows.
Result<std::optional<std::vector<LlmPiiBatchRow>>> read_pii_reply(std::string_view reply);

// The model spans of one batch (1 to 4 passages), or the completion's error text.
Result<std::vector<std::vector<PiiSpan>>> llm_detect_batch(
    const std::vector<std::string>& passages, llm::LlmProvider& model,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());

// A byte range of `passage` that lower-cases to `needle_lower` (not overlapping `claimed`), found
// in the lower-cased passage and mapped back to the passage's own bytes.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::optional<ByteRange> find_ignoring_case(std::string_view passage, std::string_view literal,
                                            const std::vector<ByteRange>& claimed);

}  // namespace talvora_offline_lib::redact_export
