#pragma once
// The compute gate: one permit for heavy model work, held by the queue worker for each job and by
// every other heavy task (embedding passes, personal-data passes, language-model batch tasks).
#include <expected>
#include <optional>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::compute {

// The one permit of heavy model work (transcription, embedding, personal-data passes, language-model
// tasks). Whoever holds the permit runs; the others wait and are served in the order they asked.
class ComputeGate {
 public:
  Expected<util::runtime::SemaphorePermit, util::runtime::WaitError> acquire(
      const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never(),
      util::runtime::Deadline deadline = util::runtime::kNoDeadline);
  std::optional<util::runtime::SemaphorePermit> try_acquire();
  // Whether the permit is free at this moment (it may be taken right after).
  bool permit_free() const;
  // How many tasks are waiting for the permit right now.
  std::size_t waiting() const;

 private:
  util::runtime::Semaphore semaphore_{1};
};

}  // namespace talvora_offline_lib::compute
