#pragma once
// Recognition chunks from what voice activity detection heard. Whisper models get the speech spans,
// neighbours packed together while the pause is short, the chunk stays within 24 s and (when the
// speaker turns are known) the speaker stays the same. Parakeet models get the whole recording in
// 12–24 s pieces cut at the quietest VAD frame.
//
//   pad_vad_spans(spans, vad_pad_seconds(), duration);
//   auto chunks = pack_asr_chunks(false, duration, spans, turns, scan.probabilities);
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pipeline/speaker_turn.hpp"
#include "pipeline/vad.hpp"

namespace talvora_offline_lib::pipeline {

inline constexpr double kMaxChunkSeconds = 24.0;
inline constexpr double kMinContinuousChunkSeconds = 12.0;
inline constexpr double kMaxMergePauseSeconds = 1.5;
inline constexpr double kMinLoneSpanSeconds = 0.3;

// One piece of the recording for the speech engine. Chunks come in time order and never overlap.
struct AsrChunk {
  std::optional<std::int32_t> speaker;  // the dominant diarized speaker, when turns were known
  double start = 0.0;                   // seconds on the recording's time line
  double end = 0.0;
  std::uint64_t span_count = 1;  // VAD spans merged into it (1 in continuous mode)
  bool operator==(const AsrChunk&) const = default;
};

// Widens spans (sorted by start) by `pad_seconds` on each side, splitting a silence shorter than two
// pads in the middle, so the widened spans never overlap and stay within [0, duration].
void pad_vad_spans(std::vector<VadSpan>& spans, double pad_seconds, double duration);

// `continuous`: the Parakeet mode (spans and turns unused). `turns`: the diarized turns when there
// are any. `probabilities`: one VAD speech probability per 32 ms frame (may be empty).
std::vector<AsrChunk> pack_asr_chunks(bool continuous, double duration, std::span<const VadSpan> spans,
                                      std::optional<std::span<const SpeakerTurn>> turns,
                                      std::span<const float> probabilities);

// The speaker whose turns overlap [start, end] the most in total; none when no turn overlaps it. On
// equal totals the smaller speaker index wins.
std::optional<std::int32_t> dominant_speaker(std::span<const SpeakerTurn> turns, double start, double end);

}  // namespace talvora_offline_lib::pipeline
