#pragma once
// The meeting-prep and notes commands: saving, reading, listing and deleting preps, linking them to
// jobs and recordings, the context note, the meeting popup's height, detaching, tagging and opening
// linked files, and the meeting notes and drafts. Attaching files, the vocabulary candidates and
// saving a draft (which look at documents and jobs) are registered by meeting/prep_commands.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::preps {

void register_commands(app::CommandTable& table);

// The popup's height for a requested one: 80 to 420, fractions kept.
double clamp_popup_height(double requested);

}  // namespace talvora_offline_lib::preps
