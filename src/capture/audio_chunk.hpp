#pragma once
// The audio channel between a capture source (microphone thread, system-audio stream) and its
// consumer (recorder, video mixer, dictation): mono 16 kHz float chunks on a bounded channel that
// closes once every sending end is gone. Producers only ever try to send: a full channel drops.
//
//   auto [tx, rx] = new_audio_channel(64);
//   spawn_mic_thread(device, tx);  // the thread holds a copy of tx
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "util/runtime/channel.hpp"

namespace talvora_offline_lib::capture {

struct AudioChunk {
  std::vector<float> samples;  // mono, 16 000 Hz, never empty
  std::chrono::steady_clock::time_point captured_at;
};

using AudioQueue = util::runtime::BoundedChannel<AudioChunk>;

// One sending end. Copies share the same sender registration; the channel closes when the last copy
// of the last sender goes away (or reset() is called on it).
class AudioSender {
 public:
  AudioSender() = default;
  explicit AudioSender(std::shared_ptr<AudioQueue> queue);

  // False when the channel is full or closed, or this sender is empty; the chunk is then dropped.
  bool try_send(AudioChunk chunk) const;
  void reset() { core_.reset(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  struct Core {
    explicit Core(std::shared_ptr<AudioQueue> q) : queue(std::move(q)) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() { queue->close(); }
    std::shared_ptr<AudioQueue> queue;
  };
  std::shared_ptr<Core> core_;
};

struct AudioChannel {
  AudioSender sender;
  std::shared_ptr<AudioQueue> receiver;
};

// A bounded channel of `capacity` chunks (64 for recordings, 512 for dictation).
AudioChannel new_audio_channel(std::size_t capacity);

}  // namespace talvora_offline_lib::capture
