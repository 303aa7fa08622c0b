#pragma once
// A bounded multi-producer, multi-consumer queue. Producers block (or give up with try_send) when it
// is full, so a slow consumer slows its producers instead of growing memory without limit.
//
// Closing wakes everyone: later sends fail, receivers still drain what is queued and then get
// WaitError::closed. A value whose send fails stays with the caller (it is moved from only on
// success).
//
// Wakeups use notify_all: a waiter that times out or is cancelled at the moment it is notified would
// otherwise swallow the wakeup meant for another waiter.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::util::runtime {

template <typename T>
class BoundedChannel {
 public:
  // A capacity of 0 is treated as 1.
  explicit BoundedChannel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Blocks while the channel is full.
  WaitResult<> send(T&& value, const CancellationToken& cancel = CancellationToken::never(),
                    Deadline deadline = kNoDeadline) {
    return send_impl(std::move(value), cancel, deadline);
  }
  WaitResult<> send(const T& value, const CancellationToken& cancel = CancellationToken::never(),
                    Deadline deadline = kNoDeadline) {
    return send_impl(value, cancel, deadline);
  }

  // False when the channel is full or closed.
  bool try_send(T&& value) { return try_send_impl(std::move(value)); }
  bool try_send(const T& value) { return try_send_impl(value); }

  // Blocks while the channel is empty and open.
  WaitResult<T> recv(const CancellationToken& cancel = CancellationToken::never(), Deadline deadline = kNoDeadline) {
    std::unique_lock lock(mutex_);
    if (auto e = wait_on(not_empty_, lock, cancel, deadline, [&] { return !queue_.empty() || closed_; })) {
      return std::unexpected(*e);
    }
    if (queue_.empty()) return std::unexpected(WaitError::closed);
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return pop_locked();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  template <typename U>
  WaitResult<> send_impl(U&& value, const CancellationToken& cancel, Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (auto e = wait_on(not_full_, lock, cancel, deadline, [&] { return queue_.size() < capacity_ || closed_; })) {
      return std::unexpected(*e);
    }
    if (closed_) return std::unexpected(WaitError::closed);
    queue_.push_back(std::forward<U>(value));
    not_empty_.notify_all();
    return {};
  }

  template <typename U>
  bool try_send_impl(U&& value) {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::forward<U>(value));
    not_empty_.notify_all();
    return true;
  }

  T pop_locked() {
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace talvora_offline_lib::util::runtime
