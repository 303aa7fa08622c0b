#pragma once
// The queue worker: the one consumer of the job queue. It runs queued jobs strictly one at a time in
// push order, each while holding the compute gate's permit (no other heavy model work beside a
// transcription) and a keep-awake activity (no idle sleep in the middle of a job).
//
// It is a long-lived thread started at setup and joined at shutdown; the job runs on that thread
// (its database steps and decodes on the blocking pool), never on the command pool, so commands keep
// answering while a job runs.
//
//   tasks.start_worker("queue-worker", queue_worker_task(std::move(run_context), keep_awake));
#include <functional>
#include <memory>
#include <optional>

#include "compute/gate.hpp"
#include "pipeline/run_context.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::platform {
class KeepAwake;
}

namespace talvora_offline_lib::pipeline {

// Runs until `stop` is cancelled: waits for work, takes the gate's permit, takes the front job, runs
// it (run_job), empties the running slot, and goes on with the next job without waiting for another
// wake-up until the queue is empty. A stop during a job cancels that job; its row is marked
// interrupted. `ctx.queue` and `ctx.gate` must be set.
void run_queue_worker(RunContext& ctx, platform::KeepAwake* keep_awake, const util::runtime::CancellationToken& stop);

// The worker as a background-task body that owns what it needs.
std::function<void(const util::runtime::CancellationToken&)> queue_worker_task(
    RunContext ctx, std::shared_ptr<platform::KeepAwake> keep_awake);

}  // namespace talvora_offline_lib::pipeline
