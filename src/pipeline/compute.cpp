/*
 * Serves waiters in arrival order by queueing tickets under line_mutex_ and letting only the front
 * ticket wait on the semaphore.
 */
#include "pipeline/compute.hpp"

#include <algorithm>

namespace talvora_offline_lib::pipeline {

std::expected<util::runtime::SemaphorePermit, util::runtime::WaitError> ComputeGate::acquire(
    const util::runtime::CancellationToken& cancel) {
  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(line_mutex_);
    ticket = next_ticket_++;
    line_.push_back(ticket);
    if (auto e = util::runtime::wait_on(line_cv_, lock, cancel, util::runtime::kNoDeadline,
                                        [&] { return line_.front() == ticket; })) {
      // leave_line locks line_mutex_ itself, so keeping it held here would deadlock.
      lock.unlock();
      leave_line(ticket);
      return std::unexpected(*e);
    }
  }
  // First in line: nobody else competes for the semaphore until this waiter leaves the line.
  auto permit = semaphore_.acquire(cancel);
  leave_line(ticket);
  return permit;
}

std::optional<util::runtime::SemaphorePermit> ComputeGate::try_acquire() {
  // Held across both steps, so no acquire can join the line between the check and the take.
  std::lock_guard lock(line_mutex_);
  if (!line_.empty()) return std::nullopt;
  return semaphore_.try_acquire();
}

// Ignores the line, so it can be true while try_acquire still refuses.
bool ComputeGate::permit_free() const { return semaphore_.available() > 0; }

std::size_t ComputeGate::waiting() const {
  std::lock_guard lock(line_mutex_);
  return line_.size();
}

void ComputeGate::leave_line(std::uint64_t ticket) {
  std::lock_guard lock(line_mutex_);
  // A cancelled waiter may stand mid-line, hence the search. All are woken because only the new
  // front's condition holds.
  if (auto it = std::ranges::find(line_, ticket); it != line_.end()) line_.erase(it);
  line_cv_.notify_all();
}

}  // namespace talvora_offline_lib::pipeline
