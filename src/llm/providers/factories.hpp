#pragma once
// Constructors of the four real providers. Building a provider loads no model and sends no request.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "llm/provider.hpp"
#include "settings/llm_config.hpp"

namespace talvora_offline_lib::llm {

// The local llama.cpp model; the file is not looked at until the first use.
ProviderHandle make_local_llama_provider(std::filesystem::path model_path, settings::ChatTemplate chat_template);

// What a remote provider is built with. `base_url` is injectable for tests (loopback fake servers).
struct RemoteProviderConfig {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;  // read from the key store once, at build time
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
};

ProviderHandle make_openai_compatible_provider(RemoteProviderConfig config);
ProviderHandle make_anthropic_provider(RemoteProviderConfig config);
ProviderHandle make_gemini_provider(RemoteProviderConfig config);

// The public base URLs the settings kinds use when none is injected.
std::string anthropic_default_base_url();
std::string gemini_default_base_url();

}  // namespace talvora_offline_lib::llm
