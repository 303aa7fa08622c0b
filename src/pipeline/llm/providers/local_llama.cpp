#include "pipeline/llm/providers/factories.hpp"

namespace talvora_offline_lib::pipeline::llm {

// Placeholder until the local provider lands.
ProviderHandle make_local_llama_provider(std::filesystem::path, settings::ChatTemplate) {
  return std::make_shared<NoopProvider>();
}

}  // namespace talvora_offline_lib::pipeline::llm
