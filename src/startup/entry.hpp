#pragma once

namespace talvora_offline_lib::startup {

// Makes the process safe to run whatever started it: closed standard descriptors 0-2 are reopened on
// /dev/null (so no later open takes those numbers), SIGPIPE is ignored (a closed pipe becomes a write
// error in the mode that writes, never the death of the process), and the thread is named "main".
// Aborts when /dev/null cannot be opened.
void prepare_process();

// The process entry: prepares the process, picks the mode from the command line and runs it. Returns
// 0 when a mode ends normally; failures exit from inside the modes.
int main_entry(int argc, char** argv);

}  // namespace talvora_offline_lib::startup
