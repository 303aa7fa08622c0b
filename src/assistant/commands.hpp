#pragma once
// The assistant front-end commands: get_assistant_access (the stored AssistantAccess record) and
// list_assistant_activity (the activity log, newest first).
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::assistant {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::assistant
