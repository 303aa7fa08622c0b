#pragma once
// Renaming and deleting many jobs in one go. Each job is its own database step through the
// single-job operations, so a failing job is reported and the batch goes on.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job_context.hpp"

namespace talvora_offline_lib::library {

struct [[nodiscard]] BulkResult {
  std::uint64_t done = 0;
  // "{job id}: {why}", or "{job id}: join error: {why}" when the job's step itself failed.
  std::vector<std::string> errors;
};

// `count_key` is "renamed" or "deleted"; the count comes before `errors`.
nlohmann::ordered_json bulk_result_to_json(const BulkResult& result, std::string_view count_key);

// Each job's name becomes prefix + name + suffix, trimmed.
BulkResult bulk_rename_jobs(const jobs::JobContext& ctx, const std::vector<std::string>& job_ids,
                            const std::string& prefix, const std::string& suffix);

// Each job as the single delete does it: out of the queue, its rows in one transaction, then its
// files. An id that names no job counts as deleted.
BulkResult bulk_delete_jobs(const jobs::JobContext& ctx, const std::vector<std::string>& job_ids);

}  // namespace talvora_offline_lib::library
