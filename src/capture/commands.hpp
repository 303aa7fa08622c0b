#pragma once
// The capture commands: start, stop, cancel and look at a recording; the effective recording format;
// input devices, volume and routing; the capture permissions.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::capture {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::capture
