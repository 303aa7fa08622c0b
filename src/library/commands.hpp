#pragma once
// The front-end commands of the library module: folders, bulk job operations, the browser
// extension's host manifests and the update and video-quality setting getters.

namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::library {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::library
