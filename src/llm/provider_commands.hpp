#pragma once
// The front-end commands of the provider layer: the active provider's id and its connection test,
// the language-model settings (read, and change with a rebuild of the provider), and the API keys
// in the system keyring.
#include <string_view>

namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::llm {

// get_active_llm_provider_id, test_llm_provider, set_llm_settings, get_llm_settings,
// has_llm_api_key, set_llm_api_key, clear_llm_api_key, cancel_llm_call.
void register_provider_commands(app::CommandTable& table);

// The answer of a connection test the window stopped (cancel_llm_call, kind "provider_test").
inline constexpr std::string_view kProviderTestCancelledText = "test_llm_provider: stopped: the test was cancelled";

}  // namespace talvora_offline_lib::llm
