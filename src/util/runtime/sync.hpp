#pragma once
// Small synchronisation primitives whose waits honour a cancellation token and a deadline.
//
// Notify: a wake-up signal that stores at most one permit, so a notify that comes before the wait is
// not lost. Semaphore: counted permits handed out as RAII objects. RwLock<T>: data behind a
// readers-writer lock that can only be reached through a guard.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::util::runtime {

class Notify {
 public:
  // Wakes one waiting thread, or stores the permit for the next wait when nobody waits (at most one
  // permit is stored however often this is called).
  void notify_one();
  // Wakes every thread waiting right now; stores no permit.
  void notify_waiters();

  // Returns once notified (consuming the stored permit, if any), or with cancelled / timed_out.
  WaitResult<> wait(const CancellationToken& cancel = CancellationToken::never(), Deadline deadline = kNoDeadline);

  // How many threads are inside wait() right now.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
  std::size_t waiting_ = 0;  // threads inside wait()
  std::size_t granted_ = 0;  // wakeups handed to waiting threads and not yet taken
  std::uint64_t generation_ = 0;  // bumped by notify_waiters
};

class Semaphore;

// One permit of a Semaphore, returned when the object goes away. The semaphore must outlive it.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  void release();
  // Keeps the permit taken for good.
  void forget() { sem_ = nullptr; }
  bool holds() const { return sem_ != nullptr; }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* sem) : sem_(sem) {}
  Semaphore* sem_ = nullptr;
};

// Waiters are served first come, first served: a permit given back goes to the longest waiter, and
// try_acquire does not take a permit while others wait for it.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Fails with closed once close() was called, even when permits are free.
  WaitResult<SemaphorePermit> acquire(const CancellationToken& cancel = CancellationToken::never(),
                                      Deadline deadline = kNoDeadline);
  std::optional<SemaphorePermit> try_acquire();

  void add_permits(std::size_t n);
  // Wakes every waiter with closed; permits already out stay valid.
  void close();
  std::size_t available() const;
  // Threads inside acquire() right now.
  std::size_t waiting() const;

 private:
  friend class SemaphorePermit;
  void give_back();

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<std::uint64_t> waiters_;  // tickets of the waiting threads, oldest first
  std::uint64_t next_ticket_ = 0;
};

// The lock state behind RwLock<T>. Writers are preferred: once a writer waits, new readers queue
// behind it, so a stream of readers cannot starve a writer. A thread that already holds a read
// guard must not take another one while a writer may be waiting (it would wait for itself).
class RwLockCore {
 public:
  [[nodiscard]] std::optional<WaitError> lock_shared(const CancellationToken& cancel, Deadline deadline);
  bool try_lock_shared();
  void unlock_shared();
  [[nodiscard]] std::optional<WaitError> lock(const CancellationToken& cancel, Deadline deadline);
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
};

template <typename T>
class RwReadGuard {
 public:
  RwReadGuard(RwReadGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)), value_(o.value_) {}
  RwReadGuard& operator=(RwReadGuard&&) = delete;
  ~RwReadGuard() {
    if (core_) core_->unlock_shared();
  }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  template <typename>
  friend class RwLock;
  RwReadGuard(RwLockCore* core, const T* value) : core_(core), value_(value) {}
  RwLockCore* core_;
  const T* value_;
};

template <typename T>
class RwWriteGuard {
 public:
  RwWriteGuard(RwWriteGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)), value_(o.value_) {}
  RwWriteGuard& operator=(RwWriteGuard&&) = delete;
  ~RwWriteGuard() {
    if (core_) core_->unlock();
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  template <typename>
  friend class RwLock;
  RwWriteGuard(RwLockCore* core, T* value) : core_(core), value_(value) {}
  RwLockCore* core_;
  T* value_;
};

// The data is reachable only through a guard: read() gives shared access, write() exclusive access.
template <typename T>
class RwLock {
 public:
  template <typename... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Waits as long as it takes; for critical sections that are known to be short.
  RwReadGuard<T> read() { return *read(CancellationToken::never(), kNoDeadline); }
  RwWriteGuard<T> write() { return *write(CancellationToken::never(), kNoDeadline); }

  WaitResult<RwReadGuard<T>> read(const CancellationToken& cancel, Deadline deadline) {
    if (auto e = core_.lock_shared(cancel, deadline)) return std::unexpected(*e);
    return RwReadGuard<T>(&core_, &value_);
  }
  WaitResult<RwWriteGuard<T>> write(const CancellationToken& cancel, Deadline deadline) {
    if (auto e = core_.lock(cancel, deadline)) return std::unexpected(*e);
    return RwWriteGuard<T>(&core_, &value_);
  }
  std::optional<RwReadGuard<T>> try_read() {
    if (!core_.try_lock_shared()) return std::nullopt;
    return RwReadGuard<T>(&core_, &value_);
  }
  std::optional<RwWriteGuard<T>> try_write() {
    if (!core_.try_lock()) return std::nullopt;
    return RwWriteGuard<T>(&core_, &value_);
  }

 private:
  RwLockCore core_;
  T value_;
};

}  // namespace talvora_offline_lib::util::runtime
