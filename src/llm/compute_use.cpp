/*
 * Decides from a provider's capabilities whether its task must queue for the compute permit, and
 * takes the permit if so.
 */
#include "llm/compute_use.hpp"

#include "compute/gate.hpp"

namespace talvora_offline_lib::llm {

bool runs_on_this_machine(const LlmProvider& provider) {
  const ProviderCapabilities caps = provider.capabilities();
  return caps.enabled && caps.offline;
}

Result<util::runtime::SemaphorePermit> permit_for_provider(const LlmProvider& provider, compute::ComputeGate* gate,
                                                           const util::runtime::CancellationToken& cancel,
                                                           util::runtime::Deadline deadline) {
  if (!runs_on_this_machine(provider)) return util::runtime::SemaphorePermit{};
  auto permit = compute::take_permit(gate, cancel, deadline);
  // Only a failed wait is reworded as cancelled. A permit already granted is handed over even if
  // the token has fired by then.
  if (!permit && cancel.is_cancelled()) return err(LlmError::cancelled().display());
  return permit;
}

}  // namespace talvora_offline_lib::llm
