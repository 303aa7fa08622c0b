#include "assistant/outcome.hpp"

#include <algorithm>

#include "assistant/text_safety.hpp"
#include "jobs/job.hpp"
#include "pipeline/status.hpp"

namespace talvora_offline_lib::assistant {

std::string_view status_label(ToolStatus status) {
  switch (status) {
    case ToolStatus::ok: return "ok";
    case ToolStatus::refused: return "refused";
    case ToolStatus::error: return "error";
  }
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

ToolOutcome ok_outcome(std::string text, std::vector<std::string> job_ids, std::optional<std::string> note) {
  return ToolOutcome{std::move(text), std::move(job_ids), {}, std::move(note), ToolStatus::ok};
}

ToolOutcome refused_outcome(std::string text, std::optional<std::string> note) {
  return ToolOutcome{std::move(text), {}, {}, std::move(note), ToolStatus::refused};
}

ToolOutcome error_outcome(std::string text, std::optional<std::string> note) {
  return ToolOutcome{std::move(text), {}, {}, std::move(note), ToolStatus::error};
}

AssistantScope compute_scope(std::vector<library::Folder> folders, const settings::AssistantAccess& access) {
  AssistantScope scope;
  scope.access = access;
  scope.access.unfiled = access.unfiled || access.all_folders;
  scope.unfiled_visible = scope.access.unfiled;
  // The shared folders carry everything below them.
  std::vector<std::string> visible;
  for (const auto& f : pipeline::folders_in_scope(folders, access)) {
    for (auto& id : folder_subtree_ids(folders, f.id))
      if (std::find(visible.begin(), visible.end(), id) == visible.end()) visible.push_back(std::move(id));
  }
  for (auto& f : folders)
    if (std::find(visible.begin(), visible.end(), f.id) != visible.end()) scope.folders.push_back(std::move(f));
  return scope;
}

bool folder_visible(const AssistantScope& scope, const std::string& folder_id) {
  return std::any_of(scope.folders.begin(), scope.folders.end(),
                     [&](const library::Folder& f) { return f.id == folder_id; });
}

bool job_in_scope(const AssistantScope& scope, const jobs::Job& job) {
  return pipeline::job_in_scope(scope.folders, scope.access, job);
}

}  // namespace talvora_offline_lib::assistant
