#pragma once
// The front end's meeting-detection commands: the "Auto-detect meetings" switch
// (`set_meeting_detection`, `get_meeting_detection`), the apps the popup no longer prompts for
// (`set_meeting_snoozed_app`, `get_meeting_snoozed_apps`) and the process to record for the popup's
// video recording (`get_active_meeting_pid`).
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::meeting {

void register_detection_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::meeting
