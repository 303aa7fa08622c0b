/*
 * Keeps waiting jobs in a deque and the running job's id, token and deletion flag in a separate
 * slot, each under its own mutex. push() fills the deque and signals; the worker side goes through
 * wait_for_work, take_next and finish_current while other threads cancel or query by id. Where
 * both mutexes are needed, the queue's is taken first, since the opposite order in one place could
 * deadlock.
 */
#include "jobs/queue.hpp"

#include <algorithm>

namespace talvora_offline_lib::jobs {

void JobQueue::push(QueuedJob job) {
  {
    std::lock_guard lock(queue_mutex_);
    ring_.push_back(std::move(job));
  }
  // After the lock: a woken worker must not find the lock still held by us.
  wake_.notify_one();
}

CancelOutcome JobQueue::cancel(std::string_view job_id, const std::function<void()>& before_signal) {
  return cancel_impl(job_id, false, before_signal);
}

CancelOutcome JobQueue::cancel_for_delete(std::string_view job_id) { return cancel_impl(job_id, true, {}); }

CancelOutcome JobQueue::cancel_impl(std::string_view job_id, bool row_deleted,
                                    const std::function<void()>& before_signal) {
  std::unique_lock queue_lock(queue_mutex_);
  auto it = std::find_if(ring_.begin(), ring_.end(), [&](const QueuedJob& j) { return j.job_id && *j.job_id == job_id; });
  if (it != ring_.end()) {
    // Moved out so that the record's strings and vectors are freed after the unlock, not while
    // other threads wait for the queue.
    QueuedJob removed = std::move(*it);
    ring_.erase(it);
    queue_lock.unlock();
    return CancelOutcome::removed_from_queue;
  }
  std::lock_guard current_lock(current_mutex_);
  if (current_ && current_->job_id == job_id) {
    // Set before the token is cancelled, so a worker that reacts to the cancel already finds the
    // flag through current_row_deleted.
    if (row_deleted) current_->row_deleted = true;
    // Under the slot's lock, so the job cannot end and leave the slot before this has run.
    if (before_signal) before_signal();
    current_->cancel.cancel();
    return CancelOutcome::signalled_running;
  }
  return CancelOutcome::not_found;
}

util::runtime::WaitResult<> JobQueue::wait_for_work(const util::runtime::CancellationToken& stop,
                                                    util::runtime::Deadline deadline) {
  // Two pushes while nobody waits can leave a single signal, so one wake-up may stand for several
  // records: take_next has to be repeated until it returns nothing.
  return wake_.wait(stop, deadline);
}

void JobQueue::stop_taking() {
  std::lock_guard queue_lock(queue_mutex_);
  taking_ = false;
}

std::optional<QueuedJob> JobQueue::take_next() {
  std::lock_guard queue_lock(queue_mutex_);
  if (!taking_ || ring_.empty()) return std::nullopt;
  QueuedJob job = std::move(ring_.front());
  ring_.pop_front();
  // The builder's token never reaches cancel(): only the one published here does.
  job.cancel = util::runtime::CancellationToken();
  std::lock_guard current_lock(current_mutex_);
  if (job.job_id) {
    current_.emplace(Running{.job_id = *job.job_id, .cancel = job.cancel});
  } else {
    // Clears whatever the slot still held, so a cancel by an earlier job's id cannot match while a
    // record without an id runs.
    current_.reset();
  }
  return job;
}

void JobQueue::finish_current() {
  std::lock_guard lock(current_mutex_);
  current_.reset();
}

std::optional<std::string> JobQueue::current_job_id() const {
  std::lock_guard lock(current_mutex_);
  if (!current_) return std::nullopt;
  return current_->job_id;
}

// To be asked before finish_current: emptying the slot drops the flag too, and the answer becomes
// false.
bool JobQueue::current_row_deleted(std::string_view job_id) const {
  std::lock_guard lock(current_mutex_);
  return current_ && current_->job_id == job_id && current_->row_deleted;
}

std::size_t JobQueue::waiting() const {
  std::lock_guard lock(queue_mutex_);
  return ring_.size();
}

std::vector<std::string> JobQueue::waiting_ids() const {
  std::lock_guard lock(queue_mutex_);
  std::vector<std::string> ids;
  for (const auto& j : ring_)
    if (j.job_id) ids.push_back(*j.job_id);
  return ids;
}

}  // namespace talvora_offline_lib::jobs
