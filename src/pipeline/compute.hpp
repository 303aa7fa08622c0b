#pragma once
// The compute gate: one permit for heavy model work, held by the queue worker for each job and by
// every other heavy task (embedding passes, personal-data passes, language-model batch tasks).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::pipeline {

// The one permit of heavy model work (transcription, embedding, personal-data passes, language-model
// tasks). Whoever holds the permit runs; the others wait and are served in the order they asked.
class ComputeGate {
 public:
  // Waits for the permit behind every earlier waiter; a cancelled wait leaves the line.
  std::expected<util::runtime::SemaphorePermit, util::runtime::WaitError> acquire(
      const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());
  // The permit at once, or none when it is taken or someone is waiting for it.
  std::optional<util::runtime::SemaphorePermit> try_acquire();
  // Whether the permit is free at this moment (it may be taken right after).
  bool permit_free() const;
  // How many tasks are waiting for the permit right now.
  std::size_t waiting() const;

 private:
  void leave_line(std::uint64_t ticket);

  util::runtime::Semaphore semaphore_{1};
  // The waiters in arrival order; only the first one takes the semaphore.
  mutable std::mutex line_mutex_;
  std::condition_variable_any line_cv_;
  std::deque<std::uint64_t> line_;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace talvora_offline_lib::pipeline
