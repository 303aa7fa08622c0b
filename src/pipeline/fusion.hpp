#pragma once
// Fusion of recognised words with diarized speaker turns: every recognised stretch gets the speaker
// whose turn covers it most (or the nearest turn within a second), neighbours of one speaker are
// joined, and for turns from a frame-accurate diarizer the text is re-cut between words, with a
// per-sentence vote so a speaker change rarely splits a sentence.
//
// Environment (read on each call): DIARIZE_EVAL_SNAP_BOUNDARIES ("1", "true" or "yes": re-cut at
// word level whatever diarizer made the turns), DIARIZE_EVAL_SNAP_MIN_WORDS (shortest run of words
// that keeps its own speaker, 2), TALVORA_FUSION_SENTENCE_REVOTE ("0", "no" or "false": no vote).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/speaker_turn.hpp"
#include "pipeline/stt/transcript.hpp"

namespace talvora_offline_lib::pipeline {

// One stretch of text with one speaker (or none).
struct FusedPiece {
  std::string text;
  std::vector<stt::Word> words;
  std::optional<std::int32_t> speaker;
  double start = 0.0;
  double end = 0.0;
  bool operator==(const FusedPiece&) const = default;
};

// `snap`: the turns are frame-accurate (they came from Sortformer), so the word-level re-cut runs.
// No turns: no segments, whatever the chunks hold. Never fails.
std::vector<FusedPiece> fuse_words_and_turns(std::span<const ChunkTranscript> chunks,
                                             std::span<const SpeakerTurn> turns, bool snap);

// The speaker for [start, end]: the turn with the largest positive overlap (the earlier one on
// equal overlaps), else the nearest turn at most 1 s away, else none. `turns` sorted by start.
std::optional<std::int32_t> label_interval(std::span<const SpeakerTurn> turns, double start, double end);

}  // namespace talvora_offline_lib::pipeline
