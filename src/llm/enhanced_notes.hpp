#pragma once
// Enhanced meeting notes: the user's own notes of a meeting plus its transcript, turned by the
// current language model into Markdown notes with a title, a summary, key points, decisions and
// action items, stored on the job. A transcript too long for the model is condensed first, and the
// condensation is kept on the job so an unchanged transcript is not condensed twice.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/conn.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
struct AppState;
class CommandTable;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::llm {

inline constexpr std::string_view kEnhancedNotesLogTarget = "talvora_offline_lib::commands::analysis";

extern const std::string_view kEnhancedNotesSystemPrompt;
inline constexpr std::string_view kNotesHeader =
    "--- MEETING NOTES (written by a human during the meeting) ---\n";
inline constexpr std::string_view kNotesFooter = "\n--- END MEETING NOTES ---\n\n";
inline constexpr std::string_view kDirectTranscriptIntro =
    "Transcript. Each line is \"<segment_id> SPEAKER_NN: text\".\n\n";
inline constexpr std::string_view kTranscriptTruncationNote =
    "\n(The transcript above was truncated; write notes based on what's shown.)";
extern const std::string_view kCondensedTranscriptIntro;

// Who wrote the job's stored enhanced notes; none stores NULL. A job id with no row succeeds.
// Error: "set enhanced notes author {job_id}: {cause}".
Status set_enhanced_notes_by(db::Conn& conn, std::string_view job_id, const std::optional<std::string>& author);

// The text of the first non-blank line when it is a "# " heading; none otherwise (also for "##").
std::optional<std::string> extract_markdown_title(std::string_view markdown);

// The save step of a run, in one transaction: the notes with their time, the author cleared, the
// new condensation with its key when there is one (an empty condensation is never stored), and the
// generation time read back (0 when NULL). A failure leaves the job as it was.
// Errors: set_enhanced_notes's, set_enhanced_notes_by's, set_transcript_digest's,
// "job not found after save: {job_id}", "begin enhanced notes {job_id}: {cause}",
// "commit enhanced notes {job_id}: {cause}".
Result<std::int64_t> store_enhanced_notes(db::Conn& conn, std::string_view job_id, std::string_view notes_md,
                                          const std::optional<std::pair<std::string, std::string>>& new_digest);

// The body of `generate_enhanced_notes`: {enhanced_notes_md, generated_at_ms, elapsed_ms,
// suggested_title}. A local model holds the compute permit from before the first model call to the
// end of the save; a remote one takes none. A remote provider gets nothing unless the user consented
// to sending it transcripts, for good or for this one request (`consent_once` names the provider
// allowed). The refusals that need no model come before the wait for the permit. The call is
// registered as the job's enhanced notes for `cancel_llm_call` and ends, with "cancelled" and
// nothing stored, at a cancel or when `limit` fires.
Result<nlohmann::ordered_json> generate_enhanced_notes(
    app::AppState& state, const std::string& job_id, std::optional<std::string> consent_once = std::nullopt,
    const util::runtime::CancellationToken& limit = util::runtime::CancellationToken::never(),
    util::runtime::Deadline deadline = util::runtime::kNoDeadline);

void register_enhanced_notes_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::llm
