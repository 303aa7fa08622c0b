/*
 * Hands out the one permit that lets heavy model work run one task at a time. The gate's own
 * methods pass straight through to its semaphore, and take_permit adds the policy: a missing gate,
 * a busy gate on a pool thread, a cancel or a timeout each become an error text, and otherwise the
 * caller gets the permit to hold.
 */
#include "compute/gate.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::compute {

namespace {
constexpr std::string_view kLogTarget = "talvora_offline_lib::compute";
}  // namespace

Expected<util::runtime::SemaphorePermit, util::runtime::WaitError> ComputeGate::acquire(
    const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline) {
  return semaphore_.acquire(cancel, deadline);
}

std::optional<util::runtime::SemaphorePermit> ComputeGate::try_acquire() { return semaphore_.try_acquire(); }

bool ComputeGate::permit_free() const { return semaphore_.available() > 0; }

std::size_t ComputeGate::waiting() const { return semaphore_.waiting(); }

Result<util::runtime::SemaphorePermit> take_permit(ComputeGate* gate, const util::runtime::CancellationToken& cancel,
                                                   util::runtime::Deadline deadline) {
  // Tested before the thread check, because both ways of taking the permit go through this
  // pointer.
  if (!gate) return err("compute permit: the compute gate is not set up");
  if (util::runtime::on_fixed_pool_thread()) {
    // Waiting here could hold the very thread the permit's holder needs to finish.
    if (auto free = gate->try_acquire()) return std::move(*free);
    TLOG_ERROR(kLogTarget, "the compute permit was asked for on a shared pool's thread while it was busy");
    return err("compute permit: busy, and a shared pool's thread never waits for it");
  }
  // Reached only by a thread outside the fixed pools, so blocking here holds up no one but the
  // caller.
  auto permit = gate->acquire(cancel, deadline);
  if (!permit) return err(fmt::format("compute permit: {}", util::runtime::to_string(permit.error())));
  return std::move(*permit);
}

}  // namespace talvora_offline_lib::compute
