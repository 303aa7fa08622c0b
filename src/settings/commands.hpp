#pragma once
// The front-end commands that change a setting and need nothing beyond the settings themselves.
// Setters with effects in other subsystems (the language-model provider, the assistant bridge,
// meeting detection, the personal-data profile) are registered by those subsystems.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::settings {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::settings
