#pragma once
// The indexing work that waits for the compute permit, kept as data: one thread of the queue's own
// takes the items in order and waits for the permit for each, so a hundred jobs to index are one
// waiter, not a hundred threads of a shared pool. The queue worker, which holds the permit while a
// transcription runs, therefore never finds the blocking pool taken by tasks that wait for it.
//
//   state.index_queue->push_job(index_context(state), job_id);   // returns at once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "search/indexer.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::search {

class IndexQueue {
 public:
  using Pass = std::function<void(const IndexContext&)>;

  IndexQueue() = default;
  // stop() without a deadline, then joins the thread.
  ~IndexQueue();
  IndexQueue(const IndexQueue&) = delete;
  IndexQueue& operator=(const IndexQueue&) = delete;

  // Queues the job's indexing (after its transcript was stored, imported or rebuilt) unless it
  // waits already. The item waits until no transcription job waits and the permit is free, indexes
  // the job, and on failure logs a warning and sends the "search-index" error event.
  void push_job(const IndexContext& ctx, std::string job_id);
  // Queues a pass of its own (the start-up catch-up), run on the queue's thread with `ctx`.
  void push_pass(const IndexContext& ctx, std::string name, Pass pass);

  // Items not yet started.
  std::size_t waiting() const;
  // Waits until nothing is queued or running (false when `deadline` passed first).
  bool wait_idle(util::runtime::Deadline deadline) const;

  // Takes no more items and ends the running item's waits (its context's token is cancelled);
  // waits until the thread has left its loop or `deadline` passed (false then). Idempotent.
  bool stop(util::runtime::Deadline deadline);

 private:
  struct Item {
    IndexContext ctx;
    std::optional<std::string> job_id;  // a job's indexing; none for a pass
    std::string name;
    Pass pass;
  };
  void push(Item item);
  void run();
  void run_item(Item& item);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Item> items_;
  bool running_ = false;   // an item is under way
  bool stopping_ = false;
  bool finished_ = false;  // the thread has left run()
  util::runtime::CancellationToken stop_;
  std::thread thread_;
};

}  // namespace talvora_offline_lib::search
