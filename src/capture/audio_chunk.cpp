/*
 * Ties a queue's closing to the last copy of a shared Core; the channel's receiver end holds the
 * queue alone, so it never delays that close.
 */
#include "capture/audio_chunk.hpp"

namespace talvora_offline_lib::capture {

AudioSender::AudioSender(std::shared_ptr<AudioQueue> queue) : core_(std::make_shared<Core>(std::move(queue))) {}

bool AudioSender::try_send(AudioChunk chunk) const {
  if (!core_) return false;
  return core_->queue->try_send(std::move(chunk));
}

AudioChannel new_audio_channel(std::size_t capacity) {
  auto queue = std::make_shared<AudioQueue>(capacity);
  return AudioChannel{AudioSender(queue), queue};
}

}  // namespace talvora_offline_lib::capture
