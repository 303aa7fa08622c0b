/*
 * Passes speech probabilities from the scanning thread to waiting readers under one mutex, and
 * plans from them with free functions that share no state. A reader gives wait_beyond the count it
 * already has, plans from the copy it gets back, and asks settled_windows how many leading windows
 * are final.
 */
#include "pipeline/voice_feed.hpp"

#include <chrono>

namespace talvora_offline_lib::pipeline {

void VoiceFeed::publish(std::span<const float> more) {
  if (more.empty()) return;
  {
    std::lock_guard lock(mutex_);
    probabilities_.insert(probabilities_.end(), more.begin(), more.end());
  }
  changed_.notify_all();
}

void VoiceFeed::finish(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    // The first call decides; a later one cannot replace the error.
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

VoiceFeed::Heard VoiceFeed::wait_beyond(std::size_t have, const std::function<bool()>& stopped) const {
  std::unique_lock lock(mutex_);
  while (!finished_ && probabilities_.size() <= have) {
    if (stopped && stopped()) break;
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return Heard{probabilities_, finished_, error_};
}

bool VoiceFeed::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

VoicePlan plan_voice(std::span<const float> probabilities, double duration_s, double pad_seconds,
                     double max_window_seconds, std::span<const float> samples) {
  VoicePlan plan;
  plan.speech = spans_from_probabilities(probabilities);
  // pad_vad_spans works in place, so it gets a copy: the window planner still needs the unwidened
  // spans.
  plan.padded = plan.speech;
  pad_vad_spans(plan.padded, pad_seconds, duration_s);
  plan.chunks = pack_asr_chunks(false, duration_s, plan.padded, std::nullopt, probabilities);
  plan.windows = plan_chunk_windows(plan.chunks, max_window_seconds, plan.speech, samples);
  return plan;
}

std::size_t settled_windows(const VoicePlan& plan, double heard_s, bool finished, double horizon_s) {
  if (finished) return plan.windows.size();
  std::size_t settled = 0;
  for (const ChunkWindow& window : plan.windows) {
    // Relies on every window holding at least one piece.
    const WindowPiece& last = window.pieces.back();
    // With a horizon of 60 s, a window ending at 10 s settles once 70 s are heard.
    if (last.source_start + last.length + horizon_s > heard_s) break;
    ++settled;
  }
  return settled;
}

}  // namespace talvora_offline_lib::pipeline
