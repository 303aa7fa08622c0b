#pragma once
// Sleep and wake: before the machine sleeps, the running transcription job is remembered and a
// recording in progress is finalised into a queued job; after the wake, recordings left without a
// job are swept up 30 s later and the remembered job goes back on the queue if it failed across
// the sleep.
#include <memory>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}
namespace talvora_offline_lib::capture {
class CaptureState;
}
namespace talvora_offline_lib::platform {
class SleepObserver;
}

namespace talvora_offline_lib::startup {

// Keep the answer for as long as the application runs; dropping it stops observing.
std::unique_ptr<platform::SleepObserver> install_power_observers(const std::shared_ptr<app::AppState>& state);

// One reaction (the observer calls it on its own thread; tests call it directly).
void on_power_event(const std::shared_ptr<app::AppState>& state, bool will_sleep);

// On the way out: a recording still running is finalised and handed on to become a queued job; a
// stop not done by `by` (a recorder or an ffmpeg that stopped answering) leaves its files to the
// next start's orphan sweep.
void finalize_recording_on_exit(capture::CaptureState& capture, util::runtime::Deadline by);

}  // namespace talvora_offline_lib::startup
