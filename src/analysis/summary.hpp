#pragma once
// The job summary (`summarize_job`): a short prose summary of a job's transcript, stored on the job
// row. A transcript that fits the model is summarised in one request; a longer one is condensed into
// section summaries first (the job's transcript digest, shared with enhanced notes and reused while
// the transcript is unchanged) and those are combined by a second request.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/conn.hpp"
#include "llm/provider.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}

namespace talvora_offline_lib::analysis {

inline constexpr std::uint64_t kSummaryReserveTokens = 1536;
inline constexpr std::string_view kSummaryTruncationNotice =
    "\n(The transcript above was truncated; summarize what's shown.)";
extern const std::string_view kCombineIntro;

// temperature 0.6, 1536 tokens, seed 42, no grammar, the "summarize" thinking budget.
llm::GenerationOptions summary_options();

// The system message for `language` and the combine request over the section summaries.
std::vector<llm::LlmMessage> build_combine_messages(std::string_view digest_text,
                                                              std::optional<std::string_view> language);

// The single-request user message over rendered lines ("label: text"): each line and a line feed
// while the total stays within 40000 bytes, then the truncation marker and notice.
std::string build_single_summary_message(std::span<const std::string> rendered_lines);

// The save step, in one transaction: the summary with its time, the new digest when there is one,
// and the stored time read back (0 when NULL). A failure leaves the job as it was.
// Errors: "set summary {job}: {}", "job not found: {job}", set_transcript_digest's,
// "job not found after save: {job}", "begin summary {job}: {}", "commit summary {job}: {}".
Result<std::int64_t> save_job_summary(db::Conn& conn, std::string_view job_id, std::string_view summary,
                                      const std::optional<std::pair<std::string, std::string>>& new_digest);

// The body of `summarize_job`: {summary, generated_at_ms, elapsed_ms}. Every refusal that needs no
// model (no transcript text, no consent for a remote provider) comes before the wait for the compute
// permit, which only a local model takes. `consent_once`: the provider the user allowed for this one
// request. The call is registered as a summary of the job for `cancel_llm_call` and ends, with
// "cancelled", at a cancel or when `limit` (shutdown, the command's deadline) fires.
Result<nlohmann::ordered_json> summarize_job(
    app::AppState& state, const std::string& job_id, std::optional<std::string> consent_once = std::nullopt,
    const util::runtime::CancellationToken& limit = util::runtime::CancellationToken::never(),
    util::runtime::Deadline deadline = util::runtime::kNoDeadline);

}  // namespace talvora_offline_lib::analysis
