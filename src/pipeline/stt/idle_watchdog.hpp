#pragma once
// The idle unloader: every minute it drops the resident speech model when nothing has used it for
// `ttl` and the dictation prewarm has not pinned it.
//
//   tasks.start_worker("stt-idle", [stt](const CancellationToken& stop) {
//     run_stt_idle_watchdog(stt, kSttIdleTtl, stop);
//   });
#include <chrono>
#include <memory>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pipeline::stt {

class SttState;

inline constexpr std::chrono::seconds kSttIdleTtl{300};
inline constexpr std::chrono::seconds kSttIdleCheckPeriod{60};

// Runs until `stop` is cancelled. The first check comes one period after the start, and each next one
// a period after the previous check ended.
void run_stt_idle_watchdog(std::shared_ptr<SttState> stt, std::chrono::steady_clock::duration ttl,
                           const util::runtime::CancellationToken& stop,
                           std::chrono::steady_clock::duration period = kSttIdleCheckPeriod);

}  // namespace talvora_offline_lib::pipeline::stt
