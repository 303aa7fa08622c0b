#include "assistant/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "assistant/call_tool.hpp"
#include "settings/settings_state.hpp"

namespace talvora_offline_lib::assistant {

void register_commands(app::CommandTable& table) {
  // A snapshot of the record; without a settings state yet, the defaults (access off).
  table.add("get_assistant_access", app::Dispatch::task, {}, [](const app::CommandArgs&, app::AppState& s) -> Result<app::Json> {
    const settings::AssistantAccess access = s.settings ? s.settings->read().assistant_access : settings::AssistantAccess{};
    return serialize_assistant_access(access);
  });
}

}  // namespace talvora_offline_lib::assistant
