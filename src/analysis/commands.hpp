#pragma once
// The front-end commands of transcript analysis: summary, analysis run and status, speaker-name and
// correction suggestions, translation.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::analysis {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::analysis
