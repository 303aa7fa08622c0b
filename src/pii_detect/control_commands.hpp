#pragma once
// The command of the second-pass control check: `run_pii_control`.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::pii_detect {

void register_control_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::pii_detect
