#include "compute/gate.hpp"

namespace talvora_offline_lib::compute {

Expected<util::runtime::SemaphorePermit, util::runtime::WaitError> ComputeGate::acquire(
    const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline) {
  return semaphore_.acquire(cancel, deadline);
}

std::optional<util::runtime::SemaphorePermit> ComputeGate::try_acquire() { return semaphore_.try_acquire(); }

bool ComputeGate::permit_free() const { return semaphore_.available() > 0; }

std::size_t ComputeGate::waiting() const { return semaphore_.waiting(); }

}  // namespace talvora_offline_lib::compute
