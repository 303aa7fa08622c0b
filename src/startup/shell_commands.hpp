#pragma once
// The shell's own commands: export_diagnostics, take_pending_job_links, take_pending_open_files.
namespace talvora_offline_lib::app {

class CommandTable;

void register_shell_commands(CommandTable& table);

}  // namespace talvora_offline_lib::app
