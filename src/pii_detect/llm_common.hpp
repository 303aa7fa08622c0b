#pragma once
// What the three language-model passes over personal data share: the category letters and
// descriptions, the policy sentences, quote stripping, the extraction of the one JSON object of a
// reply, the reading of a reply's category field, the numbered-line table of a chunk, the common
// GBNF rules and the test of whether a provider may read a transcript at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "pii/types.hpp"
#include "settings/pii_profile.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pii_detect {

using talvora_offline_lib::pii::PiiCategory;

// The fixed request values of every pass.
inline constexpr std::uint32_t kLlmSeed = 7;
inline constexpr float kLlmTemperature = 0.0F;

// 'P', 'O', 'L', 'E', 'T', 'I', 'A', 'D', 'R', 'G', 'X'.
char category_letter(PiiCategory c);
// The sentence the detection prompt gives a category; empty for EMAIL, PHONE and ACCOUNT.
std::string_view category_description(PiiCategory c);
// The policy's sentence for detection and resolution prompts.
std::string_view policy_scope_sentence(settings::PiiPolicy policy);
// The policy's sentence for the control check.
std::string_view policy_review_sentence(settings::PiiPolicy policy);

// A reply's category field: trimmed, exactly one of the eleven upper-case letters gives its
// category; anything else is read as a category name (any ASCII case); none otherwise.
std::optional<PiiCategory> read_reply_category(std::string_view field);

// Whether the category is on in the profile's categories; a category without an entry is on
// exactly when it is one of the first seven.
bool category_enabled(const std::vector<settings::CategoryConfig>& categories, PiiCategory c);

// Removes matching-or-not quotation marks around a text, again and again, trimming white space
// in between; "\u201c \u2018Anna\u2019 \u201d" -> "Anna". A text made only of two marks stays.
std::string strip_quotes(std::string_view s);

// The text from the reply's first "{" to its last "}". Errors: "no JSON object in reply",
// "unterminated JSON object", "malformed JSON".
Result<std::string_view> extract_json_object(std::string_view reply);

// Parses a reply object and gives its rows: the list under `key` (which must appear exactly once;
// other keys are ignored), or the whole value when it is a list. Each row must be a list of exactly
// `row_size` values. Errors: the JSON reader's message ("json: " is added by the callers).
Result<util::json::Value> reply_rows(std::string_view object_text, std::string_view key, std::size_t row_size);

// One numbered line of a chunk: "[12] text" -> {12, norm of "text"}.
struct NumberedLine {
  std::uint64_t number = 0;
  std::string norm;
};
// The lines of a chunk that read "[<+?digits>] text", in chunk order, with the norm of their text.
std::vector<NumberedLine> numbered_line_table(std::string_view chunk);

// The number of the line a reply row points at: the line numbered `line` when its norm holds
// `norm`, else the first line (in chunk order) whose norm holds it; none when no line does.
std::optional<std::uint64_t> locate_in_lines(const std::vector<NumberedLine>& table, std::uint64_t line,
                                             std::string_view norm);

// The GBNF rules after `root` and `row` that every pass's grammar ends with.
std::string_view grammar_common_rules();

// Why a provider may not read a transcript, or none when it may. Only an enabled provider that
// runs on this machine may: a disabled provider (no model configured) is no provider at all, even
// though it calls itself offline, and a local provider whose model file is not installed is left
// out rather than failing the pass. Reasons: "no_provider", "remote_provider:<id>", "model_missing".
struct ProviderRefusal {
  enum class Kind { no_provider, remote_provider, model_missing };
  Kind kind;
  std::string reason;  // the reason as reports and the log give it
};
// The look at a local model's file waits with `cancel`.
std::optional<ProviderRefusal> provider_refusal(const llm::LlmProvider& provider,
                                               const util::runtime::CancellationToken& cancel);

// A reason for the log: every double-quoted run (where the JSON reader quotes a reply's values,
// which may be personal data) becomes "…".
std::string loggable_reason(std::string_view reason);

// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view s);

}  // namespace talvora_offline_lib::pii_detect
