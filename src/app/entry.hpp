#pragma once

namespace talvora_offline_lib::app {

// The process entry: prepares the process, picks the mode from the command line and runs it.
int main_entry(int argc, char** argv);

}  // namespace talvora_offline_lib::app
