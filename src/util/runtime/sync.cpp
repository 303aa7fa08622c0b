#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::util::runtime {

// Notify. Wakeups are counted per waiter (granted_) rather than signalled through the single
// permit, so two notify_one calls with two threads waiting wake both of them. notify_waiters bumps a
// generation instead, so a thread that starts waiting just after it is not woken by it.

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  if (waiting_ > granted_) {
    ++granted_;
  } else {
    permit_ = true;
  }
  cv_.notify_all();
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  ++generation_;
  cv_.notify_all();
}

WaitResult<> Notify::wait(const CancellationToken& cancel, Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (permit_) {
    permit_ = false;
    return {};
  }
  const std::uint64_t generation = generation_;
  ++waiting_;
  auto e = wait_on(cv_, lock, cancel, deadline, [&] { return granted_ > 0 || generation_ != generation; });
  --waiting_;
  if (e) return std::unexpected(*e);  // granted_ is 0 here, so leaving loses no wakeup
  if (granted_ > 0) --granted_;
  return {};
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// Semaphore

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::exchange(o.sem_, nullptr);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (auto* sem = std::exchange(sem_, nullptr)) sem->give_back();
}

WaitResult<SemaphorePermit> Semaphore::acquire(const CancellationToken& cancel, Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (closed_) return std::unexpected(WaitError::closed);
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    return SemaphorePermit(this);
  }
  const std::uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  auto e = wait_on(cv_, lock, cancel, deadline,
                   [&] { return closed_ || (available_ > 0 && waiters_.front() == ticket); });
  std::erase(waiters_, ticket);
  // The next waiter may be first in line now (this one left, or more permits are free).
  cv_.notify_all();
  if (e) return std::unexpected(*e);
  if (closed_) return std::unexpected(WaitError::closed);
  --available_;
  return SemaphorePermit(this);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_ || available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return SemaphorePermit(this);
}

void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lock(mutex_);
  available_ += n;
  cv_.notify_all();
}

void Semaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void Semaphore::give_back() { add_permits(1); }

// RwLockCore

std::optional<WaitError> RwLockCore::lock_shared(const CancellationToken& cancel, Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (auto e = wait_on(cv_, lock, cancel, deadline, [&] { return !writer_ && writers_waiting_ == 0; })) return e;
  ++readers_;
  return std::nullopt;
}

bool RwLockCore::try_lock_shared() {
  std::lock_guard lock(mutex_);
  if (writer_ || writers_waiting_ > 0) return false;
  ++readers_;
  return true;
}

void RwLockCore::unlock_shared() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0) cv_.notify_all();
}

std::optional<WaitError> RwLockCore::lock(const CancellationToken& cancel, Deadline deadline) {
  std::unique_lock lock(mutex_);
  ++writers_waiting_;
  auto e = wait_on(cv_, lock, cancel, deadline, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  if (e) {
    // Readers held back by this writer may go now.
    cv_.notify_all();
    return e;
  }
  writer_ = true;
  return std::nullopt;
}

bool RwLockCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RwLockCore::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  cv_.notify_all();
}

}  // namespace talvora_offline_lib::util::runtime
