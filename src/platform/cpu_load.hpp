#pragma once
// How busy the processors are with other programs' work right now.
#include <optional>

namespace talvora_offline_lib::platform {

// Threads of other processes that are running or waiting for a processor at this moment; this
// process's own threads are left out (an idle compute team still spinning is not other work). The
// largest of a few readings a millisecond apart, since the count jumps from one moment to the next.
// None when the system does not say.
std::optional<unsigned> threads_running_elsewhere();

// The processors the calling thread may run on (its affinity mask, as `taskset` sets it), which may
// be fewer than the machine has online. None when the system does not say.
std::optional<unsigned> processors_usable_here();

}  // namespace talvora_offline_lib::platform
