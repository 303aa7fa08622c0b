/*
 * Supplies default bodies for two ToolHost operations, and the helper that turns a file check into
 * one answer line. The title listing is built by filtering list_jobs(), so a host that implements
 * only the required operations still has one; a failed listing is passed on as its error.
 */
#include "assistant/tool_host.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "assistant/job_title_cache.hpp"
#include "assistant/text_safety.hpp"
#include "assistant/tools.hpp"
#include "meeting_ingest/scope.hpp"
#include "util/outside_path.hpp"

namespace talvora_offline_lib::assistant {

std::optional<std::string> unusable_file_line(ToolHost& host, const std::string& path, const std::string& label) {
  const auto present = host.is_regular_file(path);
  if (!present)
    return fmt::format("- {}: Morvane could not look at the file: {}", label, sanitize_tool_text(present.error()));
  if (!*present) return fmt::format("- {}: file not found", label);
  return std::nullopt;
}

Result<bool> ToolHost::is_regular_file(const std::string& path) {
  return util::outside::is_regular_file(path, util::runtime::CancellationToken::never(), util::runtime::kNoDeadline);
}

Result<JobTitleList> ToolHost::list_job_titles(const std::vector<std::string>& folder_ids, UnfiledJobs unfiled) {
  auto items = TRY(list_jobs());
  auto titles = std::make_shared<std::vector<JobTitle>>();
  for (auto& item : items) {
    jobs::Job& job = item.job;
    if (job.folder_id) {
      if (std::find(folder_ids.begin(), folder_ids.end(), *job.folder_id) == folder_ids.end()) continue;
    } else if (unfiled == UnfiledJobs::none ||
               (unfiled == UnfiledJobs::made_by_assistant && !meeting_ingest::made_by_assistant(job.metadata_json))) {
      continue;
    }
    JobTitle t;
    t.id = std::move(job.id);
    t.name = std::move(job.name);
    t.original_path = std::move(job.original_path);
    t.folder_id = std::move(job.folder_id);
    t.duration_seconds = job.duration_seconds;
    // Built from t, because the name and path in job have been moved out by now.
    t.match_text = title_match_text(t.name, t.original_path);
    titles->push_back(std::move(t));
  }
  JobTitleList out;
  out.jobs.reserve(titles->size());
  // Pointers are taken only after the last push_back, since growth would move the elements.
  // Handing the shared_ptr to owner leaves them in place, so they stay valid as long as owner
  // lives.
  for (const auto& t : *titles) out.jobs.push_back(&t);
  out.owner = std::move(titles);
  return out;
}

}  // namespace talvora_offline_lib::assistant
