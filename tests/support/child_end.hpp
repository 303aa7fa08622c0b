#pragma once
// Ending the processes a test started before their folders go.
#include <sys/types.h>

#include <chrono>
#include <csignal>

namespace talvora_test {

// Ends `pid`, a child of this process: `sig` (SIGTERM unless given), up to `grace` for it to exit,
// then SIGKILL; returns once it has exited and is reaped, with its wait status (-1 when it was not
// ours to wait for). A folder it writes into can go after that.
int end_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(20), int sig = SIGTERM);

// The same for a process that is not this process's child (a daemon that forked away): it is gone,
// or a zombie, when this returns.
void end_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(20));

}  // namespace talvora_test
