#pragma once
// The user's decisions on stored suggestions: accepting or dismissing a speaker-name suggestion and a
// correction suggestion. Each command does all its writes in one transaction, so a failure leaves
// the transcript, the vocabulary and the pending lists as they were. A pending list that cannot be
// read is left exactly as stored (and logged) rather than replaced by an empty one, and the decision
// fails with kUnreadableSuggestions, changing nothing; an unreadable list of dismissed terms is left
// as stored while the dismissal goes on. Elements of a list that cannot be read are kept through
// every rewrite.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::analysis {

inline constexpr std::string_view kUnreadableSuggestions =
    "The stored suggestions of this transcript cannot be read, so nothing was changed. Run the analysis again to "
    "get new suggestions.";

// Inserts the speaker row, or sets only its display name when it exists (the colour stays).
// Error: "update speaker display name {key}: {cause}".
Status update_speaker_display_name(db::Conn& conn, std::string_view job_id, std::string_view speaker_key,
                                   std::string_view display_name);

// Database steps of the four commands (the caller holds the lock).
Status drop_speaker_label(db::Conn& conn, std::string_view job_id, std::string_view speaker_key);
Status apply_speaker_label(db::Conn& conn, std::string_view job_id, std::string_view speaker_key,
                           std::string_view proposed_name);

struct [[nodiscard]] AcceptCorrectionResult {
  std::uint64_t segments_modified = 0;
  std::optional<std::int64_t> vocabulary_id;
};
Result<AcceptCorrectionResult> apply_correction(db::Conn& conn, std::string_view job_id, std::string_view original,
                                                std::string_view correction, bool add_to_vocab,
                                                std::int64_t added_at);
// `lower_original` is the lower-cased original as the user sent it.
Status record_dismissal(db::Conn& conn, std::string_view job_id, std::string_view lower_original);

// Checks before any database work: "original is empty", "correction is empty",
// "correction must differ from original".
Status validate_correction(std::string_view original, std::string_view correction);

void register_suggestion_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::analysis
