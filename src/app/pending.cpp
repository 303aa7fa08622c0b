#include "app/pending.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <nlohmann/json.hpp>

#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::app {
namespace {

using Json = nlohmann::ordered_json;

// Keeps the links whose job is in the library, in order. Runs under the database lock for the
// whole batch.
Result<std::vector<JobLink>> keep_known_jobs(const db::DbState& db, std::vector<JobLink> links) {
  return db.with([&](db::Conn& conn) -> Result<std::vector<JobLink>> {
    std::vector<JobLink> kept;
    for (auto& link : links) {
      auto found = jobs::load_job(conn, link.job_id);
      // A failed lookup counts as "not there": the link is dropped like one to a deleted job.
      if (!found || !found->has_value()) {
        TLOG_INFO(kOpenLinkLogTarget, "morvane:// link names a job that is not in the library",
                  {"job_id", link.job_id});
        continue;
      }
      kept.push_back(std::move(link));
    }
    for (const auto& link : kept) {
      TLOG_INFO(kOpenLinkLogTarget, "morvane:// job link handed to the window", {"job_id", link.job_id},
                {"seconds", link.seconds});
    }
    return kept;
  });
}

std::string describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::future_error& e) {
    if (e.code() == std::future_errc::broken_promise) return "task was cancelled";
    return fmt::format("task failed: {}", e.what());
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace

void PendingOpenFiles::add(std::span<const std::string> paths) {
  std::lock_guard lock(mutex_);
  for (const auto& path : paths) {
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
  }
}

std::vector<std::string> PendingOpenFiles::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(paths_, {});
}

void PendingJobLinks::add(std::span<const JobLink> links) {
  std::lock_guard lock(mutex_);
  for (const auto& link : links) {
    if (std::find(links_.begin(), links_.end(), link) == links_.end()) links_.push_back(link);
  }
}

std::vector<JobLink> PendingJobLinks::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(links_, {});
}

Json take_pending_open_files(PendingOpenFiles& pending) {
  Json out = Json::array();
  for (auto& path : pending.take()) out.push_back(std::move(path));
  return out;
}

Result<Json> take_pending_job_links(PendingJobLinks& pending, const db::DbState& db) {
  // Taken before the library check, so two callers never answer the same link.
  auto links = pending.take();
  if (links.empty()) return Json::array();

  Result<std::vector<JobLink>> kept;
  auto& pool = util::runtime::blocking_pool();
  try {
    if (pool.on_worker_thread()) {
      kept = keep_known_jobs(db, std::move(links));
    } else {
      kept = pool.spawn([&db, links = std::move(links)]() mutable { return keep_known_jobs(db, std::move(links)); })
                 .get();
    }
  } catch (...) {
    return err(fmt::format("job link lookup: {}", describe_failure(std::current_exception())));
  }
  if (!kept) return err(std::move(kept).error());

  Json out = Json::array();
  for (const auto& link : *kept) {
    Json item = Json::object();
    item["job_id"] = link.job_id;
    item["seconds"] = link.seconds;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace talvora_offline_lib::app
