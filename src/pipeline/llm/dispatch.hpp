#pragma once
// LlmDispatch: the one holder of the current provider. Tasks take a clone of the handle at their
// start and make every request through it; the settings command replaces the provider without
// disturbing a running task (the old provider lives until its last clone goes).
#include <memory>

#include "pipeline/llm/provider.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::pipeline::llm {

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

 private:
  mutable util::runtime::RwLock<ProviderHandle> current_;
};

}  // namespace talvora_offline_lib::pipeline::llm
