#pragma once
// What every assistant tool answers (text for the language model, the jobs it touched, the edits it
// decided on, a note for the activity log, how it ended) and the shared-folder scope of one call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/folders.hpp"
#include "meeting_ingest/scope.hpp"
#include "settings/app_settings.hpp"

namespace talvora_offline_lib::assistant {

inline constexpr std::string_view kLogTarget = "talvora_offline_lib::assistant";

enum class ToolStatus { ok, refused, error };

// "ok", "refused", "error" (the activity log) and "Ok", "Refused", "Error" (the diagnostic log).
std::string_view status_label(ToolStatus status);
std::string_view status_log_name(ToolStatus status);

// One transcript edit as the activity log records it.
struct EditRecord {
  std::int64_t segment_id = 0;
  std::string old_text;
  std::string new_text;
  std::string edit_class;
  std::string outcome;
  std::optional<std::string> reason;
};

struct [[nodiscard]] ToolOutcome {
  std::string text;
  std::vector<std::string> job_ids;
  std::vector<EditRecord> edits;
  std::optional<std::string> note;
  ToolStatus status = ToolStatus::ok;
};

ToolOutcome ok_outcome(std::string text, std::vector<std::string> job_ids = {},
                       std::optional<std::string> note = std::nullopt);
ToolOutcome refused_outcome(std::string text, std::optional<std::string> note);
ToolOutcome error_outcome(std::string text, std::optional<std::string> note = std::nullopt);

// The folders an assistant may see in one call (the shared ones and everything below them, in the
// host's list order) and whether jobs in no folder are visible: the assistant-scope rules that
// meeting ingest and the after-meeting command use as well.
using meeting_ingest::AssistantScope;

// The scope of one call from the listed folders and the call's access copy.
AssistantScope compute_scope(const std::vector<library::Folder>& folders, const settings::AssistantAccess& access);

// Whether the call may see the job: a filed job's folder is visible; an unfiled job when unfiled
// jobs are, or when an assistant made it.
using meeting_ingest::job_in_scope;

// Whether a folder id is among the scope's visible folders.
bool folder_visible(const AssistantScope& scope, const std::string& folder_id);

}  // namespace talvora_offline_lib::assistant
