/*
 * Decides which jobs the assistant may reach, from its access setting, the folder list and the
 * job's metadata. folders_in_scope expands the setting into concrete folders, job_in_scope tests
 * one job against that result, and load_follow_up_job combines both with the job's state. Nothing
 * is cached: the scope is worked out again from the folders passed in.
 */
#include "meeting_ingest/scope.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>

namespace talvora_offline_lib::meeting_ingest {

AssistantScope folders_in_scope(const settings::AssistantAccess& access, const std::vector<library::Folder>& folders) {
  if (access.all_folders) return {folders, true};
  std::set<std::string, std::less<>> ids;
  for (const auto& f : folders) {
    if (std::ranges::find(access.folder_ids, f.id) != access.folder_ids.end()) ids.insert(f.id);
  }
  // Subfolders at any depth: repeat until a pass adds nothing (a parent cycle ends too, since a pass
  // only ever adds ids).
  for (bool added = true; added;) {
    added = false;
    // The list may name children before parents. With C under B, B under A, listed C, B, A and A
    // opened, the first pass adds B, the second C, and the third adds nothing.
    for (const auto& f : folders) {
      if (f.parent_id && ids.contains(*f.parent_id) && ids.insert(f.id).second) added = true;
    }
  }
  AssistantScope scope;
  scope.unfiled = access.unfiled;
  for (const auto& f : folders) {
    if (ids.contains(f.id)) scope.folders.push_back(f);
  }
  return scope;
}

bool made_by_assistant(std::string_view metadata_json) {
  auto meta = nlohmann::json::parse(metadata_json, nullptr, false);
  if (!meta.is_object()) return false;
  auto it = meta.find("made_by_assistant");
  return it != meta.end() && it->is_string();
}

bool job_in_scope(const AssistantScope& scope, const jobs::Job& job) {
  // For a filed job the folder alone decides; the assistant's mark does not open a closed folder.
  if (job.folder_id) {
    return std::ranges::any_of(scope.folders, [&](const library::Folder& f) { return f.id == *job.folder_id; });
  }
  return scope.unfiled || made_by_assistant(job.metadata_json);
}

Result<std::optional<jobs::Job>> load_follow_up_job(db::Conn& conn, std::string_view job_id,
                                                    const settings::AssistantAccess& access) {
  auto job = TRY(jobs::load_job(conn, job_id));
  if (!job) return std::optional<jobs::Job>();
  auto folders = TRY(library::db_list_folders(conn));
  // Settings and folders are checked afresh, so a job marked "waiting" earlier no longer qualifies
  // once access is withdrawn or it moves out of scope.
  const bool qualifies = job->origin == "meeting" && job->status == "done" && job->follow_up == "waiting" &&
                         access.enabled && access.meeting_follow_up &&
                         job_in_scope(folders_in_scope(access, folders), *job);
  if (!qualifies) return std::optional<jobs::Job>();
  return job;
}

}  // namespace talvora_offline_lib::meeting_ingest
