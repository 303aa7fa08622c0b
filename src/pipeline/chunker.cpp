/*
 * Turns speech spans or frame probabilities into time-ordered chunks for recognition.
 * pack_asr_chunks either cuts the whole duration at quiet frames or walks the spans once, growing
 * a single open chunk until a span fails a merge test. dominant_speaker serves both that test and
 * the label of the finished chunk. The walk relies on spans sorted by start, and padding them
 * beforehand with pad_vad_spans shortens the pauses and lengthens the spans it measures.
 */
#include "pipeline/chunker.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace talvora_offline_lib::pipeline {
namespace {

constexpr double kFrameSeconds = kVadWindowSeconds;

struct OpenChunk {
  double start = 0.0;
  double end = 0.0;
  std::uint64_t spans = 0;
};

// Looks for each cut roughly 12 to 24 s after the previous one, and the remainder after the last
// cut may be shorter. Without probabilities the search range is empty and cuts fall every 24 s: 50
// s gives 0–24, 24–48 and 48–50.
std::vector<AsrChunk> continuous_chunks(double duration, std::span<const float> probabilities) {
  std::vector<AsrChunk> out;
  if (duration <= kMaxChunkSeconds) {
    if (duration > 0.0) out.push_back(AsrChunk{std::nullopt, 0.0, duration, 1});
    return out;
  }
  double start = 0.0;
  double cut = 0.0;
  for (;;) {
    const auto lo = static_cast<std::size_t>(std::floor((start + kMinContinuousChunkSeconds) / kFrameSeconds));
    const auto hi = std::min(probabilities.size(),
                             static_cast<std::size_t>(std::floor((start + kMaxChunkSeconds) / kFrameSeconds)));
    if (lo < hi) {
      // The earliest of the quietest frames: min_element keeps the first of equal values.
      const auto quietest = std::min_element(probabilities.begin() + static_cast<std::ptrdiff_t>(lo),
                                             probabilities.begin() + static_cast<std::ptrdiff_t>(hi));
      cut = static_cast<double>(quietest - probabilities.begin()) * kFrameSeconds;
    } else {
      cut = start + kMaxChunkSeconds;
    }
    out.push_back(AsrChunk{std::nullopt, start, cut, 1});
    if (!(duration - cut > kMaxChunkSeconds)) break;
    start = cut;
  }
  if (duration > cut) out.push_back(AsrChunk{std::nullopt, cut, duration, 1});
  return out;
}

}  // namespace

void pad_vad_spans(std::vector<VadSpan>& spans, double pad_seconds, double duration) {
  if (!(pad_seconds > 0.0) || spans.empty()) return;
  const double pad = pad_seconds;
  spans.front().start = std::max(spans.front().start - pad, 0.0);
  for (std::size_t i = 1; i < spans.size(); ++i) {
    VadSpan& previous = spans[i - 1];
    VadSpan& next = spans[i];
    // previous.end is still unpadded here, because the step before moved only that span's start.
    // With a pad of 0.2 s, a gap of 0.3 s gives each side 0.15 s; spans that already overlap get
    // 0.
    const double gap = next.start - previous.end;
    if (gap < 2.0 * pad) {
      const double half = std::max(gap * 0.5, 0.0);
      previous.end += half;
      next.start = std::max(next.start - half, 0.0);
    } else {
      previous.end = std::min(previous.end + pad, duration);
      next.start = std::max(next.start - pad, 0.0);
    }
  }
  spans.back().end = std::min(spans.back().end + pad, duration);
}

std::optional<std::int32_t> dominant_speaker(std::span<const SpeakerTurn> turns, double start, double end) {
  std::map<std::int32_t, double> totals;
  for (const SpeakerTurn& turn : turns) {
    const double overlap = std::min(turn.end, end) - std::max(turn.start, start);
    // Turns that merely touch the range add no entry, so the result stays empty instead of naming
    // a speaker with 0 s.
    if (overlap > 0.0) totals[turn.speaker] += overlap;
  }
  std::optional<std::int32_t> best;
  double best_total = 0.0;
  for (const auto& [speaker, total] : totals) {  // ascending index: a tie keeps the smaller one
    if (!best || total > best_total) {
      best = speaker;
      best_total = total;
    }
  }
  return best;
}

std::vector<AsrChunk> pack_asr_chunks(bool continuous, double duration, std::span<const VadSpan> spans,
                                      std::optional<std::span<const SpeakerTurn>> turns,
                                      std::span<const float> probabilities) {
  if (continuous) return continuous_chunks(duration, probabilities);

  std::vector<AsrChunk> out;
  auto speaker_of = [&](double a, double b) -> std::optional<std::int32_t> {
    return turns ? dominant_speaker(*turns, a, b) : std::nullopt;
  };
  auto close = [&](const OpenChunk& chunk) {
    // A lone blip is more often a click than a word; merged blips are kept whatever their length.
    if (chunk.spans == 1 && chunk.end - chunk.start < kMinLoneSpanSeconds) return;
    out.push_back(AsrChunk{speaker_of(chunk.start, chunk.end), chunk.start, chunk.end, chunk.spans});
  };

  std::optional<OpenChunk> open;
  for (const VadSpan& span : spans) {
    if (!open) {
      open = OpenChunk{span.start, span.end, 1};
      continue;
    }
    const bool short_pause = span.start - open->end <= kMaxMergePauseSeconds;
    // Pauses count too: 0–20 s open and a span at 21–25 s would make 25 s, so a new chunk starts.
    // The limit is tested only on merging, so one span longer than 24 s stays whole.
    const bool fits = span.end - open->start <= kMaxChunkSeconds;
    // Two stretches without a turn compare equal and may merge; one without a turn never joins one
    // with a speaker.
    const bool same_speaker =
        !turns || speaker_of(open->start, open->end) == speaker_of(span.start, span.end);
    if (short_pause && fits && same_speaker) {
      open->end = span.end;
      ++open->spans;
      continue;
    }
    close(*open);
    open = OpenChunk{span.start, span.end, 1};
  }
  if (open) close(*open);
  return out;
}

}  // namespace talvora_offline_lib::pipeline
