#pragma once
// Transcript translation (`translate_job`) and the commands on stored translations
// (`list_translations`, `update_segment_translation`, `delete_translation`). Every non-blank segment
// is translated by one request of its own; the run replaces the job's earlier translations into the
// same language in one transaction, and only when every request succeeded. A segment deleted while
// the run was going simply gets no translation row.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "llm/provider.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
struct AppState;
class CommandTable;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::analysis {

// temperature 0.6, 512 tokens, seed 1, no grammar, the "translate" thinking budget.
llm::GenerationOptions translation_options();
std::string translation_system_prompt(std::string_view source_lang, std::string_view target_lang);
// The system prompt, and the segment text (not trimmed) between backticks with its own backticks
// turned into apostrophes.
std::vector<llm::LlmMessage> build_translation_messages(std::string_view text, std::string_view source_lang,
                                                                  std::string_view target_lang);
// The reply without white space, the known "Translation:"-style prefixes and one pair of quotes.
std::string clean_translation_reply(std::string_view reply);

struct TranslatedSegment {
  std::int64_t segment_id = 0;
  std::string text;
};
// One transaction: the job's rows for `target_lang` deleted, then one row per segment that still
// exists. Gives the number of rows written. Errors: "begin replace_translations tx: {}",
// "delete old translations: {}", "prepare insert translation: {}", "insert translation seg {}: {}",
// "commit replace_translations tx: {}".
Result<std::uint64_t> replace_translations(db::Conn& conn, std::string_view job_id, std::string_view target_lang,
                                           std::span<const TranslatedSegment> translations, std::int64_t now_ms);

// The body of `translate_job`: {target_lang, segments_translated, elapsed_ms}. The refusals that
// need no model (nothing to translate, no consent) come before the wait for the compute permit,
// which only a local model takes; `consent_once` is the provider the user allowed for this one
// request. The call is registered as a translation of the job for `cancel_llm_call` and ends, with
// "cancelled" and nothing stored, at a cancel or when `limit` fires.
Result<nlohmann::ordered_json> translate_job(
    app::AppState& state, const std::string& job_id, const std::string& target_lang,
    std::optional<std::string> consent_once = std::nullopt,
    const util::runtime::CancellationToken& limit = util::runtime::CancellationToken::never(),
    util::runtime::Deadline deadline = util::runtime::kNoDeadline);

void register_translation_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::analysis
