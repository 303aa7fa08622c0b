#pragma once
// The personal-data commands: the profile, the job's state, clearing it, and the reviewer's edits
// of entities, forms, merges, single occurrences and control findings. Each edit loads, changes,
// saves and answers the state in one hold of the database lock on the blocking pool.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::pii {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::pii
