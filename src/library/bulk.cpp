#include "library/bulk.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "jobs/manage.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::library {
namespace {

using Json = nlohmann::ordered_json;

// A job's entry in `errors`. A failure of the blocking task itself (not of the job's own work)
// reads "join {step}: {cause}"; it is reported as a join error so the user can tell the two apart.
std::string job_error(std::string_view job_id, std::string_view step, const std::string& error) {
  const std::string join_prefix = fmt::format("join {}: ", step);
  if (error.starts_with(join_prefix)) {
    return fmt::format("{}: join error: {}", job_id, std::string_view(error).substr(join_prefix.size()));
  }
  return fmt::format("{}: {}", job_id, error);
}

Status rename_one(db::Conn& conn, const std::string& job_id, const std::string& prefix, const std::string& suffix) {
  auto job = TRY(jobs::load_job(conn, job_id));
  if (!job) return err(fmt::format("job not found: {}", job_id));
  return jobs::rename_job_row(conn, job_id, prefix + job->name + suffix);
}

}  // namespace

Json bulk_result_to_json(const BulkResult& result, std::string_view count_key) {
  Json j = Json::object();
  j[std::string(count_key)] = result.done;
  j["errors"] = result.errors;
  return j;
}

BulkResult bulk_rename_jobs(const jobs::JobContext& ctx, const std::vector<std::string>& job_ids,
                            const std::string& prefix, const std::string& suffix) {
  constexpr std::string_view kStep = "bulk_rename_jobs";
  BulkResult result;
  for (const std::string& job_id : job_ids) {
    // One step per job: other commands' database work may run between two jobs of the batch.
    Status renamed = util::runtime::run_blocking(
        kStep, [&] { return ctx.db->with([&](db::Conn& c) { return rename_one(c, job_id, prefix, suffix); }); });
    if (renamed) {
      ++result.done;
    } else {
      result.errors.push_back(job_error(job_id, kStep, renamed.error()));
    }
  }
  return result;
}

BulkResult bulk_delete_jobs(const jobs::JobContext& ctx, const std::vector<std::string>& job_ids) {
  // The step name the single delete runs its database work under.
  constexpr std::string_view kStep = "delete_job";
  BulkResult result;
  for (const std::string& job_id : job_ids) {
    Status deleted = jobs::delete_job_and_files(ctx, job_id);
    if (deleted) {
      ++result.done;
    } else {
      result.errors.push_back(job_error(job_id, kStep, deleted.error()));
    }
  }
  return result;
}

}  // namespace talvora_offline_lib::library
