#include "pipeline/llm/providers/factories.hpp"

namespace talvora_offline_lib::pipeline::llm {

// Placeholders until the remote providers land (this file is then removed).
ProviderHandle make_openai_compatible_provider(RemoteProviderConfig) { return std::make_shared<NoopProvider>(); }
ProviderHandle make_anthropic_provider(RemoteProviderConfig) { return std::make_shared<NoopProvider>(); }
ProviderHandle make_gemini_provider(RemoteProviderConfig) { return std::make_shared<NoopProvider>(); }
std::string anthropic_default_base_url() { return {}; }
std::string gemini_default_base_url() { return {}; }

}  // namespace talvora_offline_lib::pipeline::llm
