#include "llm/compute_use.hpp"

#include "compute/gate.hpp"

namespace talvora_offline_lib::llm {

bool runs_on_this_machine(const LlmProvider& provider) {
  const ProviderCapabilities caps = provider.capabilities();
  return caps.enabled && caps.offline;
}

Result<util::runtime::SemaphorePermit> permit_for_provider(const LlmProvider& provider, compute::ComputeGate* gate,
                                                           const util::runtime::CancellationToken& cancel) {
  if (!runs_on_this_machine(provider)) return util::runtime::SemaphorePermit{};
  if (!gate) return err("compute permit: the compute gate is not set up");
  auto permit = gate->acquire(cancel);
  if (!permit) return err(LlmError::cancelled().display());
  return std::move(*permit);
}

}  // namespace talvora_offline_lib::llm
