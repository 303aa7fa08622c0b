#pragma once
// Voice activity heard while recognition runs. The detector scans the recording on a task of its
// own and publishes its probabilities as it goes; recognition plans its windows from what has been
// heard so far and decodes the windows that later audio can no longer change, so the scan and the
// first decodes overlap instead of following each other.
//
//   auto feed = std::make_shared<VoiceFeed>();
//   // scan task: vad_speech_spans(vad, samples, keep_going, [&](auto more) { feed->publish(more); });
//   //            feed->finish(status);
//   VoiceFeed::Heard heard = feed->wait_beyond(0, stopped);
//   VoicePlan plan = plan_voice(heard.probabilities, duration_s, vad_pad_seconds(), kMaxWindowSeconds);
//   std::size_t ready = settled_windows(plan, heard.seconds(), heard.finished);
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/chunk_windows.hpp"
#include "pipeline/chunker.hpp"
#include "pipeline/vad.hpp"

namespace talvora_offline_lib::pipeline {

// How far past a window's end the scan must have heard before the window is decoded. Whether the
// window holds the next chunk, or the first part of it, depends on that chunk: it starts within a
// window's length of the end, runs at most kMaxChunkSeconds and is closed by a pause of
// kMaxMergePauseSeconds; the rest covers the span rule's closing run and the pads.
inline constexpr double kSettleHorizonSeconds = kMaxWindowSeconds + kMaxChunkSeconds + 2.0 * kMaxMergePauseSeconds + 4.0;

class VoiceFeed {
 public:
  struct Heard {
    std::vector<float> probabilities;  // one per VAD window, from the start
    bool finished = false;             // the scan ended (see `error`)
    std::optional<std::string> error;  // why the scan failed, when it did
    double seconds() const { return static_cast<double>(probabilities.size()) * kVadWindowSeconds; }
  };

  // From the scan: the next windows' probabilities, in order.
  void publish(std::span<const float> more);
  // From the scan, once: it ended, with its error when it failed.
  void finish(std::optional<std::string> error);

  // Waits until more than `have` probabilities are published or the scan ended, and answers what
  // has been heard. `stopped` is asked every 50 ms; once it answers true the wait ends with what
  // there is.
  Heard wait_beyond(std::size_t have, const std::function<bool()>& stopped) const;
  // Whether the scan has ended, right now.
  bool finished() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<float> probabilities_;
  bool finished_ = false;
  std::optional<std::string> error_;
};

// Speech spans, widened spans, chunks and recognition windows from the probabilities heard so far,
// as a whole-recording scan would give them for a recording of `duration_s` seconds (`samples`: the
// recording, for the pauses that carry sound; see plan_chunk_windows).
struct VoicePlan {
  std::vector<VadSpan> speech;  // unwidened
  std::vector<VadSpan> padded;
  std::vector<AsrChunk> chunks;
  std::vector<ChunkWindow> windows;
};
VoicePlan plan_voice(std::span<const float> probabilities, double duration_s, double pad_seconds,
                     double max_window_seconds, std::span<const float> samples = {});

// How many of the plan's first windows stay as they are whatever the scan hears after `heard_s`
// seconds: every window once the scan finished, else the leading windows that end at least
// `horizon_s` before `heard_s`.
std::size_t settled_windows(const VoicePlan& plan, double heard_s, bool finished,
                            double horizon_s = kSettleHorizonSeconds);

}  // namespace talvora_offline_lib::pipeline
