#pragma once
// The bridge's front-end commands: set_assistant_access (saves the record, then brings the bridge
// in line with it), assistant_extension_path and assistant_server_path.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::bridge {

inline constexpr const char* kExtensionFileName = "talvora-morvane.mcpb";

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::bridge
