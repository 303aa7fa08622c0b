/*
 * Builds the results that tools return, one function per way of ending, so that text, note and
 * status are set together. It also gives the two spellings of a status and computes and queries
 * the folder scope of a call.
 */
#include "assistant/outcome.hpp"

#include <algorithm>

#include "jobs/job.hpp"

namespace talvora_offline_lib::assistant {

std::string_view status_label(ToolStatus status) {
  switch (status) {
    case ToolStatus::ok: return "ok";
    case ToolStatus::refused: return "refused";
    case ToolStatus::error: return "error";
  }
  // Reached only by a value outside the enumeration, which then counts as an error.
  return "error";
}

std::string_view status_log_name(ToolStatus status) {
  switch (status) {
    case ToolStatus::ok: return "Ok";
    case ToolStatus::refused: return "Refused";
    case ToolStatus::error: return "Error";
  }
  return "Error";
}

// The values follow the field order of ToolOutcome; edits start empty.
ToolOutcome ok_outcome(std::string text, std::vector<std::string> job_ids, std::optional<std::string> note) {
  return ToolOutcome{std::move(text), std::move(job_ids), {}, std::move(note), ToolStatus::ok};
}

ToolOutcome refused_outcome(std::string text, std::optional<std::string> note) {
  return ToolOutcome{std::move(text), {}, {}, std::move(note), ToolStatus::refused};
}

ToolOutcome error_outcome(std::string text, std::optional<std::string> note) {
  return ToolOutcome{std::move(text), {}, {}, std::move(note), ToolStatus::error};
}

AssistantScope compute_scope(const std::vector<library::Folder>& folders, const settings::AssistantAccess& access) {
  return meeting_ingest::folders_in_scope(access, folders);
}

// Compares ids directly without walking up to parents, because the scope already lists the
// subfolders.
bool folder_visible(const AssistantScope& scope, const std::string& folder_id) {
  return std::any_of(scope.folders.begin(), scope.folders.end(),
                     [&](const library::Folder& f) { return f.id == folder_id; });
}

}  // namespace talvora_offline_lib::assistant
