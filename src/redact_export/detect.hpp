#pragma once
// Detection of personal data in a job's segments and the commands that run it: the pattern
// finders (and, when allowed, the local model) over every passage, the spans sorted and their overlaps resolved, new spans stored as
// redaction rows and the job marked as scanned.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "redact_export/llm_detect.hpp"
#include "redact_export/patterns.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
class AppState;
class CommandTable;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::redact_export {

// One list per passage: the pattern spans, then (with a model) the model spans of batches of four
// passages, sorted by start (longer first on ties, stable) and swept so no two overlap (an
// overlapping span replaces the kept one only when strictly longer). A failed batch only loses
// its model spans.
// Only a provider that runs on this machine and is enabled is asked; any other is left out (with a
// warning) and the patterns alone decide.
std::vector<std::vector<PiiSpan>> detect_pii_spans(
    const std::vector<std::string>& passages, llm::LlmProvider* model = nullptr,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());

// Finds and stores the job's new spans, marks the job scanned; returns the rows inserted. The local
// model of the redaction slot joins the pattern finders when the active provider runs on this
// machine and the default model's file is installed (see prepare_redaction_model).
Result<std::int64_t> legacy_redaction_pass(app::AppState& state, const std::string& job_id,
                                           const util::runtime::CancellationToken& cancel,
                                           util::runtime::Deadline deadline);

void register_detect_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::redact_export
