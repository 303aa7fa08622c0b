#pragma once
// LlmDispatch: the one holder of the current provider. Tasks take a clone of the handle at their
// start and make every request through it; the settings command replaces the provider without
// disturbing a running task (the old provider lives until its last clone goes).
//
// The idle watcher asks whatever provider is current at each check to give back a model that has
// been idle for the limit:
//
//   tasks.start_worker("llm-idle", [dispatch](const CancellationToken& stop) {
//     run_llm_idle_watcher(dispatch, kLlmIdleLimit, stop);
//   });
#include <chrono>
#include <memory>
#include <mutex>

#include "llm/provider.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::llm {

inline constexpr std::chrono::seconds kLlmIdleLimit{600};
inline constexpr std::chrono::seconds kLlmIdleCheckPeriod{60};

class LlmDispatch {
 public:
  explicit LlmDispatch(ProviderHandle initial) : current_(std::move(initial)) {}

  // A clone of the current provider handle; the lock is held only to copy it.
  ProviderHandle current() const { return *current_.read(); }
  // Installs `next`; nothing is called on the previous provider.
  void replace(ProviderHandle next) {
    auto guard = current_.write();
    std::swap(*guard, next);
  }

  // Held by a settings change from its build to its replace, so that the saved configuration and the
  // installed provider always come from the same change. Readers of the handle never take it.
  [[nodiscard]] std::unique_lock<std::mutex> lock_changes() { return std::unique_lock(change_mutex_); }

 private:
  mutable util::runtime::RwLock<ProviderHandle> current_;
  std::mutex change_mutex_;
};

// Runs until `stop` is cancelled: after each `period` (the first one period after the start, the
// next a period after the previous check ended) it takes the current provider afresh and calls
// unload_if_idle(limit) on it, ignoring the answer.
void run_llm_idle_watcher(std::shared_ptr<LlmDispatch> dispatch, std::chrono::steady_clock::duration limit,
                          const util::runtime::CancellationToken& stop,
                          std::chrono::steady_clock::duration period = kLlmIdleCheckPeriod);

}  // namespace talvora_offline_lib::llm
