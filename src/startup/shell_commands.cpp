#include "startup/shell_commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/pending.hpp"
#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "startup/diagnostics.hpp"
#include "util/user_file.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::startup {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

// Keeps the links whose job is in the library, in order. Runs under the database lock for the
// whole batch.
Result<std::vector<app::JobLink>> keep_known_jobs(const db::DbState& db, std::vector<app::JobLink> links) {
  return db.with([&](db::Conn& conn) -> Result<std::vector<app::JobLink>> {
    std::vector<app::JobLink> kept;
    for (auto& link : links) {
      auto found = jobs::load_job(conn, link.job_id);
      // A failed lookup counts as "not there": the link is dropped like one to a deleted job.
      if (!found || !found->has_value()) {
        TLOG_INFO(app::kOpenLinkLogTarget, "morvane:// link names a job that is not in the library",
                  {"job_id", link.job_id});
        continue;
      }
      kept.push_back(std::move(link));
    }
    for (const auto& link : kept) {
      TLOG_INFO(app::kOpenLinkLogTarget, "morvane:// job link handed to the window", {"job_id", link.job_id},
                {"seconds", link.seconds});
    }
    return kept;
  });
}

}  // namespace


void register_shell_commands(app::CommandTable& table) {
  // The archive goes where the user chose, outside the data folder; the answer goes back once it is
  // complete and names the file written. `replace_existing` says the save dialog asked before
  // replacing a file there; without it a taken name gets the first free " (n)".
  // The folder may lie on a mount that stopped answering: the archive is written on a thread of its
  // own, bounded by the command's token and deadline.
  table.add("export_diagnostics", app::OwnTask{app::deadlines::user_folder}, {"dest", "replace_existing"},
            [](const CommandArgs& args, AppState&) -> Result<Json> {
              const auto dest = TRY(args.get<std::string>("dest"));
              const bool replace = TRY(args.get_optional<bool>("replace_existing")).value_or(false);
              const auto taken = replace ? util::TakenName::replace_confirmed : util::TakenName::next_free;
              const auto archive = TRY(util::outside::run_result(
                  "write the diagnostics", [dest, taken] { return export_diagnostics(dest, taken); }, args.cancel(),
                  args.deadline(), util::outside::kWriteWait));
              Json answer = Json::object();
              answer["path"] = util::text::lossy_path_text(archive.path);
              answer["size"] = archive.size;
              return answer;
            });

  table.add("take_pending_job_links", Dispatch::task, {}, [](const CommandArgs&, AppState& state) -> Result<Json> {
    return take_pending_job_links(*state.pending_job_links, *state.db);
  });

  table.add("take_pending_open_files", Dispatch::sync, {}, [](const CommandArgs&, AppState& state) -> Result<Json> {
    return app::take_pending_texts(*state.pending_open_files);
  });

  table.add("take_pending_notices", Dispatch::sync, {}, [](const CommandArgs&, AppState& state) -> Result<Json> {
    return app::take_pending_texts(*state.pending_notices);
  });
}

Result<Json> take_pending_job_links(app::PendingJobLinks& pending, const db::DbState& db) {
  // Taken before the library check, so two callers never answer the same link.
  auto links = pending.take();
  if (links.empty()) return Json::array();

  Result<std::vector<app::JobLink>> kept;
  auto& pool = util::runtime::blocking_pool();
  try {
    if (pool.on_worker_thread()) {
      kept = keep_known_jobs(db, std::move(links));
    } else {
      kept = pool.spawn([&db, links = std::move(links)]() mutable { return keep_known_jobs(db, std::move(links)); })
                 .get();
    }
  } catch (...) {
    return err(fmt::format("job link lookup: {}", util::runtime::task_failure_cause(std::current_exception())));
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

}  // namespace talvora_offline_lib::startup
