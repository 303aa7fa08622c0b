#include "app/register_commands.hpp"

#include "app/command_table.hpp"
#include "app/shell_commands.hpp"
#include "desktop/window_commands.hpp"
#include "jobs/commands.hpp"
#include "library/commands.hpp"
#include "models/commands.hpp"
#include "pipeline/stt/commands.hpp"
#include "settings/commands.hpp"

namespace talvora_offline_lib::app {

void register_all_commands(CommandTable& table) {
  register_shell_commands(table);
  settings::register_commands(table);
  desktop::register_window_commands(table);
  jobs::register_commands(table);
  library::register_commands(table);
  models::register_commands(table);
  pipeline::stt::register_commands(table);
}

}  // namespace talvora_offline_lib::app
