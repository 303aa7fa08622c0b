#pragma once
// The compute gate: one permit for heavy model work, held by the queue worker for each job and by
// every other heavy task (embedding passes, personal-data passes, language-model batch tasks).
// take_permit is the one way the program takes it.
//
//   auto permit = TRY(compute::take_permit(state.compute_gate.get(), args.cancel(), args.deadline()));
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
  // The raw wait; the program takes the permit through take_permit.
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

// The permit, waited for in turn until `cancel` fires or `deadline` passes. A thread of a fixed pool
// (the task pool, the blocking pool) never waits for it: the holder may need a thread of that pool
// to finish, so there it is only taken when free at once. Work that needs the permit and has no
// thread of its own queues as data behind one waiter (the indexer's queue) instead.
// Errors: "compute permit: the compute gate is not set up", "compute permit: cancelled",
// "compute permit: timed out", "compute permit: busy, and a shared pool's thread never waits for it".
Result<util::runtime::SemaphorePermit> take_permit(ComputeGate* gate, const util::runtime::CancellationToken& cancel,
                                                   util::runtime::Deadline deadline);

}  // namespace talvora_offline_lib::compute
