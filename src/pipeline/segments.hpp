#pragma once
// What the paths store for a transcript: speaker keys, the segment list built from fused segments
// or (without fusion) from the chunks, the job's detected language, and the reason given when
// nothing was recognised.
//
// Speaker keys: "SPEAKER_" and the diarized index with at least two digits ("SPEAKER_07",
// "SPEAKER_123"); "SPEAKER_??" for text no turn covers.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/segments.hpp"
#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/fusion.hpp"
#include "pipeline/run_error.hpp"
#include "pipeline/speaker_turn.hpp"
#include "pipeline/stt/transcript.hpp"
#include "pipeline/vad.hpp"

namespace talvora_offline_lib::pipeline {

inline constexpr std::string_view kPlaceholderSpeakerKey = "SPEAKER_??";
inline constexpr std::string_view kNothingWrittenReason = "Vizudavo Vurer wrote nothing for this recording";
inline constexpr std::string_view kNoSpeechReason = "no speech detected";

std::string placeholder_speaker_key();
std::string speaker_key(std::int32_t speaker);
std::string speaker_key(const std::optional<std::int32_t>& speaker);  // "SPEAKER_??" for none

// Gives each chunk the speaker of the single turn that overlaps it most (earlier turn on ties); a
// chunk no turn overlaps keeps no speaker. Does nothing without turns.
void largest_overlap_speaker(std::vector<ChunkTranscript>& chunks, std::span<const SpeakerTurn> turns);

// Every turn's key, in byte order, without duplicates; speakers whose turns end up with no segment
// are listed too.
std::set<std::string> speaker_keys_from_turns(std::span<const SpeakerTurn> turns);

// The job's speaker keys in byte order: speaker_keys_from_turns, plus "SPEAKER_??" when a fused piece
// (or, without fused pieces, a chunk) has no speaker. "SPEAKER_??" sorts after every numbered key.
std::vector<std::string> job_speaker_keys(std::span<const SpeakerTurn> turns, std::span<const FusedPiece> fused,
                                          std::span<const ChunkTranscript> chunks);

// One segment per fused piece, in order: its speaker's key ("SPEAKER_??" for none), its text exactly
// as fusion left it (leading dashes and empty texts included), its words, `source`, its times.
std::vector<db::Segment> collect_segments(std::span<const FusedPiece> fused, std::string_view source);
// Without fused pieces: one segment per chunk whose text is not empty, before and after
// strip_leading_dashes; the chunk's speaker key, its dash-free words, `source` and the chunk's times.
std::vector<db::Segment> collect_segments_chain(std::span<const ChunkTranscript> chunks, std::string_view source);

// The error of a run that recognised no words: kNothingWrittenReason (of kind nothing_written) when
// the speech spans add up to at least 1 s, else kNoSpeechReason (a failure).
RunError empty_transcript_error(std::span<const VadSpan> speech_spans);
// Its text.
std::string empty_transcript_reason(std::span<const VadSpan> speech_spans);

// Without leading dash markers ("- ", "— ", "– ", or a dash and a tab), spaced dashes inside
// ("a - b" becomes "a b") and runs of white space; a lone dash becomes empty.
std::string strip_leading_dashes(std::string_view text);

// The words without those that are only a dash ("-", "—" or "–", white space around ignored).
std::vector<stt::Word> collect_chunk_words(std::span<const stt::Word> words);

// The language that covers the most time over the chunks (blank and "auto" ignored); none when no
// chunk has one.
std::optional<std::string> tally_languages(std::span<const ChunkTranscript> chunks);

db::Word to_db_word(const stt::Word& word);

}  // namespace talvora_offline_lib::pipeline
