/*
 * Runs search indexing one item at a time on a thread of the queue's own, started by the first
 * push. Callers append items under mutex_; run() takes the oldest, releases the mutex and hands it
 * to run_item, which indexes a job or calls a pass. The condition variable changed_ serves both
 * directions: it wakes the loop for new items or a stop, and wakes wait_idle and stop when an item
 * or the loop ends. Once stopping_ is set it stays set, so a stopped queue cannot be restarted.
 */
#include "search/index_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "app/transcription_events.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/panic.hpp"

namespace talvora_offline_lib::search {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::search";

void index_one_job(const IndexContext& ctx, const std::string& job_id) {
  auto permit = embed_with_compute_permit(ctx);
  if (!permit) return;  // shutting down: the queue waits with no deadline
  auto stats = index_job_embeddings(ctx, job_id);
  if (stats) {
    TLOG_INFO(kLogTarget, "post-transcription embedding done", {"job_id", job_id},
              {"segments", stats->segments_indexed}, {"elapsed_ms", stats->elapsed_ms});
    return;
  }
  // A failure after cancellation ends quietly: neither a warning nor an error event is sent for
  // work cut short by a stop.
  if (ctx.cancel.is_cancelled()) return;
  TLOG_WARN(kLogTarget, "post-transcription embedding failed \u2014 retro-index can recover", {"job_id", job_id},
            {"error", stats.error()});
  if (!ctx.events) return;
  app::emit_transcription_event(
      *ctx.events,
      app::event::Error{"search-index",
                        fmt::format("Transcript saved, but search indexing failed \u2014 this file won't appear in "
                                    "search results until it's re-indexed (automatic on next launch). Cause: {}",
                                    stats.error()),
                        job_id});
}

}  // namespace

IndexQueue::~IndexQueue() {
  (void)stop(util::runtime::kNoDeadline);
  if (!thread_.joinable()) return;
  // The last owner let go on the queue's own thread: it ends by itself right after.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void IndexQueue::push_job(const IndexContext& ctx, std::string job_id) {
  {
    std::lock_guard lock(mutex_);
    // An item under way has already left items_, so pushing its job again queues a second run; a
    // job still waiting is not queued twice.
    const bool queued = std::ranges::any_of(items_, [&](const Item& i) { return i.job_id == job_id; });
    if (queued) return;
  }
  push(Item{ctx, std::move(job_id), "index job", {}});
}

void IndexQueue::push_pass(const IndexContext& ctx, std::string name, Pass pass) {
  push(Item{ctx, std::nullopt, std::move(name), std::move(pass)});
}

void IndexQueue::push(Item item) {
  // The item's context must not keep the queue alive from the queue's own thread.
  item.ctx.pending.reset();
  std::lock_guard lock(mutex_);
  // After stop() the item is dropped without a word to the caller.
  if (stopping_) return;
  items_.push_back(std::move(item));
  if (!thread_.joinable()) {
    thread_ = std::thread([this] {
      util::name_current_thread("search-indexer");
      run();
    });
  }
  changed_.notify_all();
}

std::size_t IndexQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool IndexQueue::wait_idle(util::runtime::Deadline deadline) const {
  std::unique_lock lock(mutex_);
  // finished_ also ends the wait, since a queue whose loop has ended will run nothing more.
  return changed_.wait_until(lock, deadline, [&] { return (items_.empty() && !running_) || finished_; });
}

void IndexQueue::run() {
  // The permit's holder while an item runs: its database and encoder work run here.
  const util::runtime::BlockingWorkHere here;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !items_.empty(); });
    if (stopping_) break;
    Item item = std::move(items_.front());
    items_.pop_front();
    // Set before the mutex is released; otherwise wait_idle could see an empty deque and report
    // idle while the item runs.
    running_ = true;
    lock.unlock();
    run_item(item);
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
  finished_ = true;
  changed_.notify_all();
}

void IndexQueue::run_item(Item& item) {
  // Ends with the application (the context's token) or with the queue.
  const util::runtime::CancellationToken cancel;
  const auto by_context = item.ctx.cancel.on_cancel([cancel] { cancel.cancel(); });
  const auto by_queue = stop_.on_cancel([cancel] { cancel.cancel(); });
  item.ctx.cancel = cancel;
  // An exception leaving the thread's function would end the process; caught here, it costs one
  // item and the loop goes on.
  try {
    if (item.job_id) {
      index_one_job(item.ctx, *item.job_id);
    } else if (item.pass) {
      item.pass(item.ctx);
    }
  } catch (const std::exception& e) {
    TLOG_ERROR(kLogTarget, "indexing task failed", {"task", item.name}, {"error", e.what()});
  } catch (...) {
    TLOG_ERROR(kLogTarget, "indexing task failed", {"task", item.name}, {"error", "unknown exception"});
  }
}

bool IndexQueue::stop(util::runtime::Deadline deadline) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  items_.clear();
  stop_.cancel();
  changed_.notify_all();
  if (!thread_.joinable()) return true;
  // On the queue's own thread a wait for finished_ would block the very loop that has to set it.
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  return changed_.wait_until(lock, deadline, [&] { return finished_; });
}

}  // namespace talvora_offline_lib::search
