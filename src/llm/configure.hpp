#pragma once
// From the user's language-model choice (settings `llm`) to a running provider: the default model
// path, the build of a provider from a configuration, the start-up build with its fallback, and the
// settings change that builds, saves and installs in one step.
#include <filesystem>
#include <functional>
#include <string>

#include "llm/provider.hpp"
#include "settings/llm_config.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::settings {
class SettingsState;
}

namespace talvora_offline_lib::llm {

class KeyStore;
class LlmDispatch;

// The default local model's file: the catalog file name "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"
// in the models folder (models::models_dir_path: TALVORA_MODELS_DIR, else `app_data_dir`/models).
// Nothing is looked at. An empty `app_data_dir` counts as ".".
std::filesystem::path default_model_path(const std::filesystem::path& app_data_dir);

// The provider of `config`, nothing loaded and no request sent. The remote kinds read their key once
// from `keys` (the openai_compatible kind only when it names one); a failed read is the result and
// nothing is built. `model_path` serves the bundled_qwen kind only.
LlmResult<ProviderHandle> build_llm_provider(const settings::LlmConfig& config, KeyStore& keys,
                                             std::filesystem::path model_path);

// The start-up build: on failure logs the warning "LLM provider build failed at startup; falling
// back to NoopProvider" (target talvora_offline_lib, fields `config`: the configuration's debug text
// with credentials in URLs redacted, and `error`) and answers the no-op provider.
ProviderHandle build_startup_provider(const settings::LlmConfig& config, KeyStore& keys,
                                      std::filesystem::path model_path);

using ProviderBuilder = std::function<LlmResult<ProviderHandle>(const settings::LlmConfig&)>;

// A saved language-model choice: builds its provider, saves the settings, installs the provider,
// all under the dispatch's change lock, so that two changes at the same time cannot leave the saved
// configuration of one with the provider of the other. Answers the new provider's id. Errors: the
// llm_error_message text of a failed build (nothing changed), or the save's text (the running
// provider stays, the settings keep their previous value).
Result<std::string> apply_llm_settings(settings::SettingsState& settings, LlmDispatch& dispatch,
                                       const settings::LlmConfig& config, const ProviderBuilder& build);

}  // namespace talvora_offline_lib::llm
