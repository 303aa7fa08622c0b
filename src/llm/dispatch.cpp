/*
 * Wakes once per period and asks the provider current at that moment to unload if idle, holding
 * its handle only during the check.
 */
#include "llm/dispatch.hpp"

namespace talvora_offline_lib::llm {

void run_llm_idle_watcher(std::shared_ptr<LlmDispatch> dispatch, std::chrono::steady_clock::duration limit,
                          const util::runtime::CancellationToken& stop, std::chrono::steady_clock::duration period) {
  while (!stop.wait_for(period)) {
    ProviderHandle provider = dispatch->current();
    (void)provider->unload_if_idle(limit);
  }
}

}  // namespace talvora_offline_lib::llm
