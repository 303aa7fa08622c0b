#pragma once
// Which language-model work takes the compute permit. The permit keeps heavy work on this machine
// to one task at a time, so a local model waits for a running transcription and the reverse. A
// remote provider's request loads the provider's servers, not this machine: it neither waits for
// the permit nor holds it, so a silent server cannot stall transcription behind it. Its bound is
// its own: the request's total time-out and the caller's token.
//
//   auto permit = TRY(permit_for_provider(*provider, state.compute_gate.get(), call.token(), args.deadline()));
//   // ... every request of the task; the permit, when there is one, goes back with `permit`.
#include "llm/provider.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::compute {
class ComputeGate;
}

namespace talvora_offline_lib::llm {

// True for a provider whose generation runs on this machine (the local model): an enabled provider
// that reports `offline`. The disabled provider does no work at all.
bool runs_on_this_machine(const LlmProvider& provider);

// The compute permit for a task on `provider`: waited for (served in order) when the provider runs
// on this machine (through compute::take_permit); an empty permit (holds() false) at once
// otherwise. Errors: "compute permit: the compute gate is not set up"; "cancelled" (the display of
// LlmError::Cancelled) when `cancel` fires while waiting; take_permit's others.
Result<util::runtime::SemaphorePermit> permit_for_provider(const LlmProvider& provider, compute::ComputeGate* gate,
                                                           const util::runtime::CancellationToken& cancel,
                                                           util::runtime::Deadline deadline);

}  // namespace talvora_offline_lib::llm
