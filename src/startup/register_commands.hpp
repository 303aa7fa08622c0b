#pragma once
// Collects every module's commands into one table. A module's commands are registered only once
// their bodies exist.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::startup {

void register_all_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::startup
