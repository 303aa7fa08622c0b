#pragma once
// Recognition windows: neighbouring chunks joined into one buffer for the speech engine, with the
// silence between them cut down to a short gap, and the engine's times mapped back onto the
// recording. Whisper hears 30 s at a time whatever it is given, so a window of several short chunks
// costs one encoder pass instead of one per chunk.
//
//   auto windows = plan_chunk_windows(chunks, kMaxWindowSeconds);
//   auto audio = window_samples(samples, windows[0]);
//   auto per_chunk = split_window_segments(std::move(segments_on_window_time), windows[0]);
#include <cstddef>
#include <span>
#include <vector>

#include "pipeline/chunker.hpp"
#include "pipeline/stt/transcript.hpp"

namespace talvora_offline_lib::pipeline {

inline constexpr double kMaxWindowSeconds = 28.0;      // within whisper's 30-s view, with room to spare
inline constexpr double kWindowGapSeconds = 0.4;       // at most this much silence between two joined chunks
inline constexpr double kSampleRateHz = 16000.0;

// A chunk's place in a window's buffer: the whole chunk, or one of its two parts when it was cut in
// a pause to fill the rest of a window.
struct WindowPiece {
  std::size_t chunk = 0;        // index into the job's chunks
  double window_start = 0.0;    // seconds into the window's buffer
  double source_start = 0.0;    // seconds on the recording
  double length = 0.0;          // seconds
  bool opens = true;            // holds the chunk's start
  bool closes = true;           // holds the chunk's end (else its rest opens the next window)
  bool operator==(const WindowPiece&) const = default;
};

struct ChunkWindow {
  std::vector<WindowPiece> pieces;  // in chunk order, at least one
  double length = 0.0;              // seconds of buffer
  bool operator==(const ChunkWindow&) const = default;
};

// Groups chunks (in time order) into windows of consecutive chunks whose buffer, gaps included,
// stays within `max_seconds`; the gap between two chunks is their own pause, cut to
// kWindowGapSeconds, unless the pause carries sound (pause_carries_sound over `samples`): then the
// piece of the chunk after it begins at the end of the chunk before, so the engine hears the pause as
// it is. Chunks of different known speakers never share a window. A chunk that does not fit the
// rest of an open window is cut in the middle of the latest pause between two of `speech` (the
// unwidened voice spans) that leaves a first part of at least kMinWindowPartSeconds within the
// window; its second part opens the next window. A later stretch of at least kMinQuietCutSeconds
// within the same bounds where `samples` stay within kPauseSoundRatio of the chunk's loudest 20 ms
// (a pause too short for the voice detector) takes the cut in its middle instead. Without either
// the chunk opens the next window whole. A chunk longer than `max_seconds` has a
// window of its own. Every moment of every chunk lies in exactly one piece, in order. Without
// `samples` every pause is cut.
inline constexpr double kMinWindowPartSeconds = 2.0;
inline constexpr double kMinQuietCutSeconds = 0.12;
std::vector<ChunkWindow> plan_chunk_windows(std::span<const AsrChunk> chunks, double max_seconds,
                                            std::span<const VadSpan> speech = {}, std::span<const float> samples = {});

// Whether the pause between two chunks holds sound the engine should hear: it lasts at most
// kMaxKeptPauseSeconds and its loudest 20 ms come within kPauseSoundRatio (-35 dB) of the loudest
// 20 ms of the speech around it (the kMaxKeptPauseSeconds of each chunk next to the pause). A pause of silence or of a faint room is cut.
inline constexpr double kMaxKeptPauseSeconds = 3.0;
inline constexpr float kPauseSoundRatio = 0.0178f;
bool pause_carries_sound(std::span<const float> samples, const AsrChunk& before, const AsrChunk& after);

// The window's buffer: each chunk's samples (as samples_of cuts them) at its place, silence in the
// gaps between. Empty when none of the chunks lies within the samples.
std::vector<float> window_samples(std::span<const float> samples, const ChunkWindow& window);

// Segments timed on the window's buffer, handed to the pieces they belong to and timed on the
// recording again: one list per piece. A word belongs to the piece its middle falls in (a middle in
// a gap goes to the nearer piece) and is held within that piece; a segment whose words fall in two
// pieces is cut there, each part written from its own words. A segment without words goes by its
// middle.
std::vector<std::vector<stt::TranscribedChunk>> split_window_segments(std::vector<stt::TranscribedChunk> segments,
                                                                      const ChunkWindow& window);

// Whisper hears a stretch differently when the same words come again later in its view (it wrote
// "asked not" for "ask not", and then left "ask not" out, in a window holding one sentence twice),
// and it sometimes writes a piece's words again over a later piece. A window whose text says a run
// of kAlikeRunWords words (compared as the hallucination filter compares them) in two different
// pieces marks the pieces holding both runs: each of them is decoded again on its own. One flag per
// piece; a run said twice within one piece marks nothing.
inline constexpr std::size_t kAlikeRunWords = 5;
std::vector<bool> pieces_reading_alike(const std::vector<std::vector<stt::TranscribedChunk>>& per_piece);

}  // namespace talvora_offline_lib::pipeline
