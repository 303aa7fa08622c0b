/*
 * Repeats a cancellable wait followed by an idle check; a true result from the wait ends the loop
 * without another check.
 */
#include "pipeline/stt/idle_watchdog.hpp"

#include "pipeline/stt/stt_state.hpp"

namespace talvora_offline_lib::pipeline::stt {

void run_stt_idle_watchdog(std::shared_ptr<SttState> stt, std::chrono::steady_clock::duration ttl,
                           const util::runtime::CancellationToken& stop, std::chrono::steady_clock::duration period) {
  while (!stop.wait_for(period)) stt->unload_if_idle(ttl);
}

}  // namespace talvora_offline_lib::pipeline::stt
