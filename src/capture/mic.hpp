#pragma once
// Microphone capture, shared by recording and dictation: one detached thread ("talvora-mic") per
// start opens the device, and its stream's callback downmixes, resamples to 16 kHz mono and tries to
// send each chunk (a full channel drops it). The owner ends capture through the handle's stop flag.
//
//   auto [tx, rx] = new_audio_channel(64);
//   MicHandle mic = TRY(spawn_mic_thread(audio, device, std::move(tx)));
//   ...
//   mic.stop->store(true, std::memory_order_release);
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "capture/audio_chunk.hpp"
#include "capture/capture_error.hpp"
#include "capture/limits.hpp"

namespace talvora_offline_lib::platform {
class AudioSystem;
}

namespace talvora_offline_lib::capture {

struct MicHandle {
  std::string device;  // the device actually opened
  std::shared_ptr<std::atomic<bool>> stop;
};

// Waits up to `wait` (5 s in the app) for the thread's ready report, and no longer than `limits`
// allow. Errors: the thread's own ("no microphone device: …", "permission denied: …",
// "build_input_stream(…): …"), "spawn mic thread: {}", "mic thread init timeout", "mic thread init:
// stopped: {why}" (CaptureLimits::why). A thread whose report comes after the wait closes its stream
// and ends by itself.
CaptureResult<MicHandle> spawn_mic_thread(std::shared_ptr<platform::AudioSystem> audio,
                                          std::optional<std::string> device, AudioSender sender,
                                          std::chrono::milliseconds wait = std::chrono::seconds(5),
                                          const CaptureLimits& limits = {});

}  // namespace talvora_offline_lib::capture
