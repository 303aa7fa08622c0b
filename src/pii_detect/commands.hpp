#pragma once
// The detection commands: one job's personal-data detection, and a batch of jobs scanned one
// after the other under one compute permit.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::pii_detect {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::pii_detect
