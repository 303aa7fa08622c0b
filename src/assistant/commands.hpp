#pragma once
// The assistant front-end command: get_assistant_access, the stored AssistantAccess record.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::assistant {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::assistant
