#pragma once
// Collects every module's commands into one table. A module's commands are registered only once
// their bodies exist.
namespace talvora_offline_lib::app {

class CommandTable;

void register_all_commands(CommandTable& table);

}  // namespace talvora_offline_lib::app
