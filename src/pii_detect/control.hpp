#pragma once
// The second-pass control check: the local model reads a job's transcript as it stands once the
// certain mentions of coded entities are replaced by their codes (or labels), and reports what could
// still identify someone. The result replaces the job's stored control result. Only a configured
// model on this machine reads the transcript.
//
//   auto state = pii_control_run(app_state, job_id, args.cancel(), args.deadline());  // the job's PiiState after the check
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pii/control.hpp"
#include "pii/state.hpp"
#include "settings/pii_profile.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}

namespace talvora_offline_lib::pii_detect {

inline constexpr std::string_view kControlLogTarget = "talvora_offline_lib::pii_detect::control";

inline constexpr std::uint64_t kControlAnswerTokens = 1024;
inline constexpr std::uint64_t kControlReserveTokens = 1536;
inline constexpr std::size_t kControlChunkCap = 12000;
inline constexpr std::size_t kControlMaxRows = 60;
inline constexpr std::size_t kControlMaxSurfaceChars = 160;

// Refusals, as the reviewer reads them.
inline constexpr std::string_view kControlLlmOff =
    "AI reading is turned off in Settings \u2192 AI, so the second-pass check can't run.";
inline constexpr std::string_view kControlRemote =
    "The AI model is set to a cloud provider. The second-pass check only runs with a local model, so the "
    "transcript never leaves this machine.";
inline constexpr std::string_view kControlNoModel =
    "No local AI model is set up, so the second-pass check can't run. Choose a local model in Settings \u2192 AI.";
inline constexpr std::string_view kControlContextTooSmall =
    "The local AI model's context window is too small to read the transcript, so the second-pass check can't run.";
inline constexpr std::string_view kControlNoRegistry = "Run Find personal data first.";

// One segment as the check reads it.
struct ControlSegment {
  std::int64_t id = 0;
  std::uint64_t position = 0;  // a negative stored position reads as 0
  std::string text;
};

// "[position] text" per non-blank segment, the exact mentions of coded entities replaced by their
// label (when it is not blank) or code, line feeds as spaces. `overrides` are the job's, keyed by
// segment id; each applies to the segments at its segment's position.
std::vector<std::string> pseudonymized_lines(std::span<const ControlSegment> segments,
                                             std::span<const talvora_offline_lib::pii::PiiEntity> entities,
                                             std::span<const talvora_offline_lib::pii::OccurrenceOverride> overrides);

// The chunks of the numbered lines for a budget in bytes: the first holds at most half the budget,
// the others at most the budget. A line too long for its chunk is read in several windows, each
// a numbered line of its own, so no text of the transcript goes unread. Budget 0: no chunk.
std::vector<std::string> control_chunks(std::span<const std::string> lines, std::size_t budget);

std::string control_system_prompt(settings::PiiPolicy policy);
std::string control_user_text(std::string_view chunk);
std::string control_grammar();

// The accepted findings of one reply against its chunk (at most the first 60 rows). Errors (the
// chunk counts as failed): "no JSON object in reply", "unterminated JSON object", "malformed JSON",
// "json: {reader's message}".
Result<std::vector<talvora_offline_lib::pii::Finding>> read_control_reply(std::string_view reply, std::string_view chunk);

// Severity descending, then index ascending; stable.
void sort_findings(std::vector<talvora_offline_lib::pii::Finding>& findings);

// The whole check for one job, holding the compute permit throughout. Refusals: kControlLlmOff,
// kControlRemote, kControlNoModel, kControlNoRegistry, kControlContextTooSmall. Errors: those of the
// loaders, "join pii control load: ", the provider error's display text, "save pii control: ",
// "join pii control save: ". A refused or failed check leaves the stored result as it was.
// The permit is waited for until `cancel` fires or `deadline` passes.
Result<talvora_offline_lib::pii::PiiState> pii_control_run(app::AppState& state, std::string_view job_id,
                                                           const util::runtime::CancellationToken& cancel,
                                                           util::runtime::Deadline deadline);

}  // namespace talvora_offline_lib::pii_detect
