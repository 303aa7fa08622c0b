/*
 * Reacts to sleep, wake and application exit. The id of the running job is carried from the sleep
 * event to the next wake in a mutex-guarded global, and the wake puts that job back on the queue
 * only if its stored status has become "error". Active recordings are finalized both before sleep
 * and on exit, while a detached thread sweeps orphaned recordings some time after a wake. The
 * observer and that thread hold the state weakly, so neither keeps it alive.
 */
#include "startup/power.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "capture/capture_state.hpp"
#include "capture/orphans.hpp"
#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "jobs/queue.hpp"
#include "jobs/resources.hpp"
#include "jobs/retry.hpp"
#include "platform/sleep_observer.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::startup {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::power";
constexpr auto kWakeSweepDelay = std::chrono::seconds(30);

std::mutex g_job_mutex;
std::optional<std::string> g_running_job_at_sleep;

// When several rows are marked running, the most recently updated one wins. No such row and a
// failed query both give nullopt, so a database error simply means nothing is remembered.
std::optional<std::string> running_job_id(db::DbState& db) {
  auto id = db.with([](db::Conn& c) -> Result<std::optional<std::string>> {
    auto st = TRY(c.prepare("SELECT id FROM jobs WHERE status = 'running' ORDER BY updated_at DESC LIMIT 1"));
    if (!TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(st.get<std::string>(0)));
  });
  return id ? *id : std::nullopt;
}

std::optional<std::string> stored_job_status(db::DbState& db, const std::string& job_id) {
  auto status = db.with([&](db::Conn& c) -> Result<std::optional<std::string>> {
    auto job = TRY(jobs::load_job(c, job_id));
    if (!job) return std::optional<std::string>{};
    return std::optional<std::string>(job->status);
  });
  return status ? *status : std::nullopt;
}

// Puts the job back on the queue when it still failed and its file is still there; otherwise the
// row stays as it is.
void requeue_errored_job(app::AppState& app, const std::string& job_id) {
  // The file is looked at off the lock (it may lie on a mount that stopped answering); the row is
  // requeued only when it still names that file.
  auto source = app.db->with([&](db::Conn& c) -> Result<std::optional<std::string>> {
    auto job = TRY(jobs::load_job(c, job_id));
    if (!job || job->status != "error") return std::optional<std::string>{};
    return std::optional<std::string>(job->original_path);
  });
  if (!source || !*source) return;
  // The wait has no deadline of its own but is given the shutdown token. An error here counts the
  // same as a missing file: the job is left alone.
  const auto present = util::outside::is_regular_file(**source, app.shutdown, util::runtime::kNoDeadline);
  if (!present || !*present) return;
  auto queued = app.db->with([&](db::Conn& c) -> Result<std::optional<jobs::QueuedJob>> {
    auto job = TRY(jobs::load_job(c, job_id));
    // Checked again because the lock was released during the file check: the job may have been
    // retried, removed or pointed at another file since.
    if (!job || job->status != "error" || job->original_path != **source) return std::optional<jobs::QueuedJob>{};
    if (!TRY(jobs::reset_job_for_retry(c, job_id))) return std::optional<jobs::QueuedJob>{};
    return std::optional<jobs::QueuedJob>(jobs::queued_job_from_row(c, *job, jobs::default_resource_probe()));
  });
  if (!queued || !*queued) return;
  // Pushed only after the database callback has returned, so the queue is not entered from inside
  // it.
  app.queue->push(std::move(**queued));
}

}  // namespace

void on_power_event(const std::shared_ptr<app::AppState>& state, bool will_sleep) {
  if (will_sleep) {
    auto id = running_job_id(*state->db);
    {
      // The query ran before this lock was taken, so the mutex covers only the assignment. An
      // empty id also overwrites one left from an earlier sleep.
      std::lock_guard lock(g_job_mutex);
      g_running_job_at_sleep = std::move(id);
    }
    if (!capture::recording_active()) return;
    TLOG_INFO(kLogTarget, "system will sleep: finalizing the active recording");
    (void)capture::finalize_recording(*state->capture, "sleep");
    return;
  }
  std::weak_ptr<app::AppState> weak = state;
  std::thread([weak, shutdown = state->shutdown] {
    // A true result means shutdown came first, and the sweep is skipped. The token is copied into
    // the thread so that it can wait without holding the state.
    if (shutdown.wait_for(kWakeSweepDelay)) return;
    if (auto app = weak.lock()) capture::sweep_orphan_recordings(*app);
  }).detach();
  std::optional<std::string> id;
  {
    std::lock_guard lock(g_job_mutex);
    // Taking the id also clears it, so a second wake event without a sleep in between requeues
    // nothing.
    id = std::exchange(g_running_job_at_sleep, std::nullopt);
  }
  // An empty optional compares unequal to "error", so a deleted job or a failed lookup ends here
  // too, as does a job that is still running or has finished.
  if (!id || stored_job_status(*state->db, *id) != "error") return;
  TLOG_INFO(kLogTarget, "transcription errored across sleep — re-enqueuing", {"job_id", *id});
  requeue_errored_job(*state, *id);
}

// Unlike the finalization before sleep, this one passes on a deadline, so the caller decides how
// long exit may be held up.
void finalize_recording_on_exit(capture::CaptureState& capture, util::runtime::Deadline by) {
  if (!capture::recording_active()) return;
  TLOG_INFO(kLogTarget, "app exiting with a recording in progress: finalizing + enqueuing");
  (void)capture::finalize_recording(capture, "exit", {.deadline = by});
}

std::unique_ptr<platform::SleepObserver> install_power_observers(const std::shared_ptr<app::AppState>& state) {
  std::weak_ptr<app::AppState> weak = state;
  return platform::observe_sleep([weak](bool will_sleep) {
    if (auto app = weak.lock()) on_power_event(app, will_sleep);
  });
}

}  // namespace talvora_offline_lib::startup
