#include "pipeline/queue_worker.hpp"

#include <exception>

#include "app/keep_awake_activities.hpp"
#include "compute/gate.hpp"
#include "jobs/queue.hpp"
#include "pipeline/job_run.hpp"
#include "pipeline/progress.hpp"
#include "platform/keep_awake.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::pipeline {

namespace {

void run_one(RunContext& ctx, jobs::QueuedJob job, platform::KeepAwake* keep_awake,
             const util::runtime::CancellationToken& stop) {
  // Closing the application stops the running job instead of waiting for it to end.
  auto stop_job = stop.on_cancel([token = job.cancel] { token.cancel(); });
  auto activity = app::begin_process_activity(keep_awake, app::kTranscriptionReason);
  try {
    run_job(ctx, std::move(job), stop);
  } catch (const std::exception& e) {
    TLOG_ERROR(kLogTarget, "job run failed", {"error", e.what()});
  } catch (...) {
    TLOG_ERROR(kLogTarget, "job run failed", {"error", "unknown exception"});
  }
  ctx.queue->finish_current();
  app::end_process_activity(std::move(activity));
}

}  // namespace

void run_queue_worker(RunContext& ctx, platform::KeepAwake* keep_awake, const util::runtime::CancellationToken& stop) {
  // The worker holds the compute permit while a job runs, and others wait for it: it writes the
  // job's rows and reads its media on this thread, never waiting for a thread of the blocking pool
  // that one of them might hold.
  const util::runtime::BlockingWorkHere here;
  while (!stop.is_cancelled()) {
    if (!ctx.queue->wait_for_work(stop)) return;
    // Drain the queue: once woken, run job after job until the ring is found empty.
    for (;;) {
      // The worker waits for as long as a heavy task runs; shutdown ends the wait.
      auto permit = compute::take_permit(ctx.gate.get(), stop, util::runtime::kNoDeadline);
      if (!permit) return;
      auto job = ctx.queue->take_next();
      if (!job) break;  // the permit goes back with `permit`
      run_one(ctx, std::move(*job), keep_awake, stop);
      if (stop.is_cancelled()) return;
    }
  }
}

std::function<void(const util::runtime::CancellationToken&)> queue_worker_task(
    RunContext ctx, std::shared_ptr<platform::KeepAwake> keep_awake) {
  return [ctx = std::move(ctx), keep_awake = std::move(keep_awake)](const util::runtime::CancellationToken& stop) mutable {
    run_queue_worker(ctx, keep_awake.get(), stop);
  };
}

}  // namespace talvora_offline_lib::pipeline
