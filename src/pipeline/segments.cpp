/*
 * Turns chunk transcripts or fused pieces into the segments, speaker keys and language that a job
 * stores. Fused pieces go through collect_segments, which leaves their text alone; without them
 * collect_segments_chain builds from the chunks and takes dash markers out of both text and words.
 * Both spell speakers through speaker_key, as job_speaker_keys does, so a segment and the job's
 * speaker list use the same form. Nothing is kept between calls; largest_overlap_speaker writes
 * its result into the chunks it is given.
 */
#include "pipeline/segments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "util/text.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr std::array<std::string_view, 3> kDashes{"-", "\u2014", "\u2013"};
// At the start of a text a dash counts as a marker only with a space or tab behind it, so "-5
// degrees" keeps its dash.
constexpr std::array<std::string_view, 6> kDashPrefixes{"- ", "\u2014 ", "\u2013 ", "-\t", "\u2014\t", "\u2013\t"};
constexpr std::array<std::string_view, 3> kSpacedDashes{" - ", " \u2014 ", " \u2013 "};

bool is_dash(std::string_view text) {
  return std::find(kDashes.begin(), kDashes.end(), text) != kDashes.end();
}

// Steps by whole code points, because a white space character can take several bytes in UTF-8.
std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const auto d = util::text::first_code_point(s);
    if (!util::text::is_white_space(d.cp)) break;
    s.remove_prefix(d.len);
  }
  return s;
}

// Replaces every occurrence of `from`, left to right; true when something changed.
bool replace_all(std::string& text, std::string_view from, std::string_view to) {
  // `from` must not be empty, or the search position would never advance. The search resumes
  // behind each match, so two matches that share a space are not both found in one call: " - " to
  // " " turns "a - - b" into "a - b".
  std::string out;
  bool changed = false;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
    changed = true;
  }
  if (!changed) return false;
  out.append(text, at);
  text = std::move(out);
  return true;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending_space = false;
  while (!s.empty()) {
    const auto d = util::text::first_code_point(s);
    if (util::text::is_white_space(d.cp)) {
      // A space is owed only once something has been written, which drops leading white space; one
      // still owed at the end is never written, which drops trailing white space.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(s.substr(0, d.len));
    }
    s.remove_prefix(d.len);
  }
  return out;
}

std::vector<db::Word> to_db_words(std::span<const stt::Word> words) {
  std::vector<db::Word> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(to_db_word(w));
  return out;
}

}  // namespace

db::Word to_db_word(const stt::Word& word) { return db::Word{word.word, word.start, word.end, word.confidence}; }

std::string placeholder_speaker_key() { return std::string(kPlaceholderSpeakerKey); }

std::string speaker_key(std::int32_t speaker) { return fmt::format("SPEAKER_{:02}", speaker); }

std::string speaker_key(const std::optional<std::int32_t>& speaker) {
  return speaker ? speaker_key(*speaker) : placeholder_speaker_key();
}

void largest_overlap_speaker(std::vector<ChunkTranscript>& chunks, std::span<const SpeakerTurn> turns) {
  if (turns.empty()) return;
  for (ChunkTranscript& chunk : chunks) {
    const double start = chunk.asr_chunk.start;
    const double end = chunk.asr_chunk.end;
    double best = 0.0;
    std::optional<std::int32_t> speaker;
    for (const SpeakerTurn& turn : turns) {
      if (turn.end < start) continue;
      // The turns must be sorted by start: the scan stops at the first one that begins after the
      // chunk, and an overlapping turn behind it would be missed.
      if (turn.start > end) break;
      const double overlap = std::max(std::min(end, turn.end) - std::max(start, turn.start), 0.0);
      // For a chunk from 10 to 20 s, turns 8-13 and 13-20 overlap it by 3 and 7 s, so the second
      // one's speaker wins. A turn that merely touches the chunk overlaps by 0 and never wins.
      if (overlap > best) {
        best = overlap;
        speaker = turn.speaker;
      }
    }
    // Written even when no turn overlapped, which clears a speaker the chunk had before.
    chunk.asr_chunk.speaker = speaker;
  }
}

std::set<std::string> speaker_keys_from_turns(std::span<const SpeakerTurn> turns) {
  std::set<std::string> keys;
  for (const SpeakerTurn& turn : turns) keys.insert(speaker_key(turn.speaker));
  return keys;
}

std::vector<std::string> job_speaker_keys(std::span<const SpeakerTurn> turns, std::span<const FusedPiece> fused,
                                          std::span<const ChunkTranscript> chunks) {
  std::set<std::string> keys = speaker_keys_from_turns(turns);
  // Asks only the list that the segments are built from: once there are fused pieces, a chunk
  // without a speaker adds no placeholder.
  const bool unassigned =
      fused.empty() ? std::any_of(chunks.begin(), chunks.end(), [](const auto& c) { return !c.asr_chunk.speaker; })
                    : std::any_of(fused.begin(), fused.end(), [](const auto& f) { return !f.speaker; });
  if (unassigned) keys.insert(placeholder_speaker_key());
  return {keys.begin(), keys.end()};
}

std::vector<db::Segment> collect_segments(std::span<const FusedPiece> fused, std::string_view source) {
  std::vector<db::Segment> out;
  out.reserve(fused.size());
  for (const FusedPiece& f : fused)
    out.push_back(db::Segment{speaker_key(f.speaker), f.text, to_db_words(f.words), std::string(source), f.start, f.end});
  return out;
}

std::vector<db::Segment> collect_segments_chain(std::span<const ChunkTranscript> chunks, std::string_view source) {
  std::vector<db::Segment> out;
  for (const ChunkTranscript& chunk : chunks) {
    if (chunk.text.empty()) continue;
    // A text of nothing but a dash comes back empty and is skipped by the second test, so it
    // leaves no blank segment.
    std::string text = strip_leading_dashes(chunk.text);
    if (text.empty()) continue;
    out.push_back(db::Segment{speaker_key(chunk.asr_chunk.speaker), std::move(text),
                              to_db_words(collect_chunk_words(chunk.words)), std::string(source),
                              chunk.asr_chunk.start, chunk.asr_chunk.end});
  }
  return out;
}

RunError empty_transcript_error(std::span<const VadSpan> speech_spans) {
  double total = 0.0;
  // Spans of 0.4 and 0.7 s add up to 1.1 s and give the nothing_written error; 0.3 and 0.5 s give
  // "no speech detected".
  for (const VadSpan& span : speech_spans) total += span.end - span.start;
  if (total >= 1.0) return RunError::nothing_written(std::string(kNothingWrittenReason));
  return RunError(std::string(kNoSpeechReason));
}

std::string empty_transcript_reason(std::span<const VadSpan> speech_spans) {
  return empty_transcript_error(speech_spans).text;
}

std::string strip_leading_dashes(std::string_view input) {
  std::string text(util::text::trim(input));
  // Repeats until a pass changes nothing, because removing one kind of dash can uncover another
  // that was already tried: "– - yes" becomes "- yes" in the first pass and "yes" in the second.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view prefix : kDashPrefixes) {
      while (text.starts_with(prefix)) {
        text = std::string(trim_start(std::string_view(text).substr(prefix.size())));
        changed = true;
      }
    }
    // The trimmed text has no space behind a last dash, so the prefixes cannot match it: "- -" is
    // cut to "-" and cleared here.
    if (is_dash(text)) {
      text.clear();
      changed = true;
    }
  }
  // Needs several passes for dashes in a row: "a - - b" becomes "a - b", then "a b". It ends
  // because each replacement shortens the text.
  for (bool changed = true; changed;) {
    changed = false;
    // replace_all stands first in the `||` so that it still runs for the later dashes after an
    // earlier one has changed the text.
    for (std::string_view spaced : kSpacedDashes) changed = replace_all(text, spaced, " ") || changed;
  }
  return collapse_white_space(text);
}

std::vector<stt::Word> collect_chunk_words(std::span<const stt::Word> words) {
  std::vector<stt::Word> out;
  out.reserve(words.size());
  for (const auto& w : words)
    if (!is_dash(util::text::trim(w.word))) out.push_back(w);
  return out;
}

std::optional<std::string> tally_languages(std::span<const ChunkTranscript> chunks) {
  std::map<std::string, double> totals;
  for (const ChunkTranscript& chunk : chunks) {
    const std::string_view language = util::text::trim(chunk.language);
    if (language.empty() || language == "auto") continue;
    // The extra millisecond lets a chunk of zero or negative length still count. "en" chunks of 4
    // and 2 s total 6.002 and beat one "de" chunk of 5 s with 5.001.
    totals[std::string(language)] += std::max(chunk.asr_chunk.end - chunk.asr_chunk.start, 0.0) + 0.001;
  }
  std::optional<std::string> best;
  double best_total = 0.0;
  for (const auto& [language, total] : totals) {
    // Strictly greater over a sorted map, so on equal totals the language code that sorts first
    // wins.
    if (!best || total > best_total) {
      best = language;
      best_total = total;
    }
  }
  return best;
}

}  // namespace talvora_offline_lib::pipeline
