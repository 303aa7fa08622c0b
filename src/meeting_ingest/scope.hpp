#pragma once
// What the AI assistant may see of the library: the folders its access setting opens, with every
// folder below them, and whether jobs in no folder are visible; and the after-meeting check built on
// it. Used by meeting ingest, the after-meeting command and the assistant's tools.
#include <optional>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "jobs/job.hpp"
#include "library/folders.hpp"
#include "settings/app_settings.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::meeting_ingest {

struct AssistantScope {
  std::vector<library::Folder> folders;  // in the order of the folder list given
  bool unfiled = false;                  // jobs in no folder are visible
};

// All folders (and unfiled jobs) with `all_folders`; otherwise the listed folders that exist, every
// folder below them at any depth, and `unfiled` as set. Pure.
AssistantScope folders_in_scope(const settings::AssistantAccess& access, const std::vector<library::Folder>& folders);

// A filed job: its folder is in the scope. An unfiled job: the scope shows unfiled jobs, or its
// metadata names the assistant that made it (a string under "made_by_assistant"). Pure.
bool job_in_scope(const AssistantScope& scope, const jobs::Job& job);

// Whether metadata text is a JSON object holding a string under "made_by_assistant".
bool made_by_assistant(std::string_view metadata_json);

// The job when the after-meeting command may run for it: a meeting job, done, follow-up "waiting",
// assistant access and meeting follow-up on, and the job in the assistant's scope. Writes nothing.
// Errors: load_job's, db_list_folders's.
Result<std::optional<jobs::Job>> load_follow_up_job(db::Conn& conn, std::string_view job_id,
                                                    const settings::AssistantAccess& access);

}  // namespace talvora_offline_lib::meeting_ingest
