#pragma once
// The assistant's front-end commands: get_assistant_access (the stored AssistantAccess record),
// list_assistant_activity (the activity log, newest first), and the user's decisions on the
// assistant's edits: list_assistant_edits, resolve_assistant_edit and resolve_all_assistant_edits.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::assistant {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::assistant
