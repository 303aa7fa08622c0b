#pragma once
// The library reads behind an export: which requested jobs can go (each once, in request order),
// where their media files are, everything that goes into one project record, and a folder's names
// from the top of the library down. Nothing here writes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/conn.hpp"
#include "jobs/job.hpp"
#include "transfer/bundle/format.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::transfer::store {

struct ExportPlanRow {
  std::string job_id;
  std::string name;
  std::string original_path;
  std::optional<std::string> local_copy_path;
};

// What planning reads under the database lock: the requested jobs that have segments (each id
// once, first occurrence wins) and the names of those without. Errors: those of jobs::load_job,
// "job not found: {id}", "count segments for {id}: {}".
struct ExportPlanRows {
  std::vector<ExportPlanRow> entries;
  std::vector<std::string> without_transcript;
};
Result<ExportPlanRows> read_plan_rows(db::Conn& conn, const std::vector<std::string>& job_ids);

struct ExportPlanEntry {
  std::string job_id;
  std::string name;
  std::optional<std::filesystem::path> media_path;  // none when media is not included or not found
};
struct ExportPlan {
  std::vector<ExportPlanEntry> entries;
  std::vector<std::string> without_transcript;
};
// The plan: the rows read and the lock released, then the media files looked at (only when media
// is included).
Result<ExportPlan> plan_export(const db::DbState& db, const std::vector<std::string>& job_ids, bool include_media);

// The local copy when it is a regular file (links followed), else the original path when it is
// one, else none.
std::optional<std::filesystem::path> job_media_source(const std::string& original_path,
                                                      const std::optional<std::string>& local_copy_path);

// The names of the folder and the folders above it, outermost first, at most 32 (the innermost).
// None: the empty list. Error: "read folder {id}: {}".
Result<std::vector<std::string>> folder_path_names(db::Conn& conn, const std::optional<std::string>& folder_id);

// The whole project record of one job, read under the lock taken here and released before it
// returns. Errors: "db mutex: {}", "job not found: {id}", "read job {id}: {}", "read folder_id for
// {id}: {}", "read folder {}: {}", "prepare {table}: {}", "query {table}: {}", "decode {kind} row:
// {}", "read meeting notes for {id}: {}".
Result<bundle::ProjectBundle> read_project_bundle(const db::DbState& db, const std::string& job_id);
Result<bundle::ProjectBundle> read_project_bundle(db::Conn& conn, const std::string& job_id);

}  // namespace talvora_offline_lib::transfer::store
