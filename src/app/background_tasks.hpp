#pragma once
// The work setup starts and never waits for. Two kinds:
//
//   - one-shot tasks (start-up job recovery, the orphan recording sweep, the help documents): run
//     once on the blocking pool; a failure only reaches the log;
//   - workers (the queue worker, the indexer, watchers): a dedicated named thread each, running
//     until the shutdown token is cancelled.
//
//   tasks.spawn("startup job recovery", [db, queue](const CancellationToken& stop) -> Status {
//     return recover_startup_jobs(*db, *queue, stop);
//   });
//   tasks.start_worker("queue-worker", [=](const CancellationToken& stop) { run_queue_worker(..., stop); });
//
// Nothing is handed back to the caller: setup goes on at once. Shutdown cancels the token, then
// waits for the one-shot tasks and joins the workers.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {

class BackgroundTasks {
 public:
  using Task = std::function<Status(const util::runtime::CancellationToken&)>;
  using Worker = std::function<void(const util::runtime::CancellationToken&)>;

  explicit BackgroundTasks(util::runtime::CancellationToken stop);
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();  // shutdown()

  // Runs `task` once on the blocking pool. An error or exception is logged with the task's name
  // ("background task failed"). Ignored after shutdown began.
  void spawn(std::string name, Task task);
  // The same on a thread of its own, for a task that waits on something outside (a device, a model's
  // load): it never holds a thread of the blocking pool. Shutdown waits for it as for spawn's.
  void spawn_on_own_thread(std::string name, Task task);

  // Runs `worker` on its own thread named `name` (at most 15 characters are kept). It must return
  // soon after the token is cancelled. Ignored after shutdown began.
  void start_worker(std::string name, Worker worker);

  // Cancels the token, waits for the running one-shot tasks and joins every worker, until
  // `deadline`. Answers whether all of them ended; a worker still running at the deadline is left
  // to itself (detached). Idempotent. From one of its own tasks or workers (which held the last
  // reference to the owner of these) it waits for all the others; that one ends after.
  bool shutdown(util::runtime::Deadline deadline = util::runtime::kNoDeadline);

  const util::runtime::CancellationToken& stop_token() const { return stop_; }
  std::size_t running_tasks() const;

 private:
  struct State;
  void spawn_counted(std::string name, Task task, bool own_thread);
  util::runtime::CancellationToken stop_;
  std::shared_ptr<State> state_;
};

}  // namespace talvora_offline_lib::app
