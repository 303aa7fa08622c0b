#pragma once
// The analysis pass: one request to the language model that reviews a job's transcript for misheard
// words and for speakers' names, the tolerant reading of its reply, and the checks that turn the
// model's proposals into suggestion records. Nothing the model writes makes the pass fail: an
// unreadable reply gives fewer suggestions or none; only the provider's own error ends it.
//
//   auto outcome = run_analysis_pass(ctx, *provider, dismissed, true, true, run_token);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/records.hpp"
#include "llm/job_context.hpp"
#include "llm/provider.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::analysis {

struct [[nodiscard]] AnalysisOutcome {
  std::vector<TextCorrection> corrections;             // highest confidence first
  std::vector<SpeakerLabelSuggestion> speaker_labels;  // highest confidence first
  std::vector<SpeakerSnap> speakers_snapshot;
  llm::Digest text_snapshot_hash{};
};

// What the model proposed, before the checks.
struct RawCorrection {
  std::string original;
  std::string correction;
  std::int64_t example_segment_id = 0;
  std::string example_excerpt;
  float confidence = 0.0F;
};
struct RawSpeaker {
  std::string speaker_key;
  std::string proposed_name;
  std::int64_t evidence_segment_id = 0;
  std::string evidence_excerpt;
  float confidence = 0.0F;
};
struct RawResponse {
  std::vector<RawCorrection> corrections;
  std::vector<RawSpeaker> speaker_labels;
};

inline constexpr std::size_t kDismissedListSoftLimit = 250;
inline constexpr std::string_view kAnalyzeTruncationNotice =
    "\n(The transcript above was truncated; analyze what's shown.)";

std::string build_reviewer_system_prompt(const llm::JobLlmContext& context, std::span<const std::string> dismissed,
                                         bool vocab, bool speakers);
// The header, a blank line and the transcript ("<segment_id> <speaker_key>: text" per line).
std::string build_reviewer_user_message(const llm::JobLlmContext& context);
// temperature 0.2, 2048 tokens, seed 7, no grammar, the "analyze" thinking budget.
llm::GenerationOptions analysis_options();

// Code fences and surrounding white space removed.
std::string clean_reply_text(std::string_view reply);
// The object between the first "{" and the last "}" read strictly; when that fails, each array is
// rebuilt element by element (salvage_reply_array).
RawResponse parse_analysis_reply(std::string_view reply);
std::vector<RawCorrection> salvage_corrections(std::string_view cleaned);
std::vector<RawSpeaker> salvage_speaker_labels(std::string_view cleaned);

// 1 - Levenshtein distance / longer length, over code points of the two texts as given.
float correction_similarity(std::string_view a, std::string_view b);

using SegmentVersions = std::unordered_map<std::int64_t, std::int64_t>;
std::optional<TextCorrection> filter_trivial_correction(const RawCorrection& raw, const SegmentVersions& versions);
std::optional<SpeakerLabelSuggestion> validate_speaker_label(const RawSpeaker& raw, const SegmentVersions& versions);

// The checks, the flags, the dismissed terms, the known speaker keys and the ordering.
AnalysisOutcome convert_raw_response(const RawResponse& raw, const llm::JobLlmContext& context,
                                     std::span<const std::string> dismissed, bool vocab, bool speakers);

// One review of the transcript. With both flags off no request is made. The provider request
// watches `cancel`; a cancelled request ends with the provider's error.
llm::LlmResult<AnalysisOutcome> run_analysis_pass(const llm::JobLlmContext& context, llm::LlmProvider& provider,
                                                  std::span<const std::string> dismissed, bool vocab, bool speakers,
                                                  const util::runtime::CancellationToken& cancel);

}  // namespace talvora_offline_lib::analysis
