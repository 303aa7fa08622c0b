#pragma once
// The front-end commands of the provider layer: the active provider's id and its connection test,
// the language-model settings (read, and change with a rebuild of the provider), and the API keys
// in the system keyring.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::llm {

// get_active_llm_provider_id, test_llm_provider, set_llm_settings, get_llm_settings,
// has_llm_api_key, set_llm_api_key, clear_llm_api_key.
void register_provider_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::llm
