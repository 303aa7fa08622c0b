#pragma once
// Condensing a transcript too long for one prompt: the lines are packed into chunks that fit the
// model, each chunk is summarised, and the summaries are summarised again until the whole fits.
// A stored condensation of the same transcript (the job's transcript digest) is reused as it is.
//
//   auto out = summarize_text_map_reduce(stored, provider, lines, provider->context_window(), budget, cancel);
//   if (!out) return err(llm_error_message(out.error()));
//   if (out->new_digest && !out->new_digest->empty()) store(*out->new_digest, key);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::llm {

inline constexpr std::uint64_t kSummarizerReserveTokens = 3690;
inline constexpr std::string_view kSummarySeparator = "\n\n";
inline constexpr std::string_view kSummarizeUserPrefix = "Summarize the following transcript:\n\n";

struct MapReduceOutput {
  std::string text;                       // for the prompt, at most `budget` bytes
  std::optional<std::string> new_digest;  // the whole condensation, when one was computed
};

// With a stored digest: that digest clipped to `budget`, no model call and no new digest. Otherwise
// chunk calls one after another in order (temperature 0.6, 1536 tokens, seed 42, the "summarize"
// thinking budget); empty replies are dropped; the first error (or `cancel` before a call) ends the
// whole operation with that error.
LlmResult<MapReduceOutput> summarize_text_map_reduce(
    std::optional<std::string> stored_digest, const ProviderHandle& provider, std::span<const std::string> lines,
    std::uint64_t context_tokens, std::uint64_t budget,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());

// The summariser's system prompt; without a language (or one the table does not name) the summary
// is asked in the transcript's own language.
std::string summary_system_prompt(std::optional<std::string_view> language);

// The English name of a two-letter language code, any case ("DE" -> "German"); "the target
// language" for anything else.
std::string language_display_name(std::string_view code);

}  // namespace talvora_offline_lib::llm
