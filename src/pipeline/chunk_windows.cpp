#include "pipeline/chunk_windows.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/stt/hallucination_filter.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

std::size_t sample_index(double seconds) {
  return seconds > 0.0 ? static_cast<std::size_t>(std::llround(seconds * kSampleRateHz)) : 0;
}

// The piece a time on the window's buffer belongs to: the one it lies in, else the nearer of the two
// around the gap it lies in.
std::size_t piece_at(const ChunkWindow& window, double t) {
  const auto& pieces = window.pieces;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const double end = pieces[i].window_start + pieces[i].length;
    if (t <= end) {
      if (i == 0 || t >= pieces[i].window_start) return i;
      const double previous_end = pieces[i - 1].window_start + pieces[i - 1].length;
      return (t - previous_end) < (pieces[i].window_start - t) ? i - 1 : i;
    }
  }
  return pieces.size() - 1;
}

double to_source(const WindowPiece& piece, double t) {
  return piece.source_start + std::clamp(t - piece.window_start, 0.0, piece.length);
}

stt::TranscribedChunk part_of(const stt::TranscribedChunk& segment, std::vector<stt::Word> words,
                              const WindowPiece& piece, bool whole) {
  stt::TranscribedChunk part;
  if (whole) {
    part.text = segment.text;
    part.start = to_source(piece, segment.start);
    part.end = to_source(piece, segment.end);
  } else {
    for (const auto& w : words) stt::append_with_space(part.text, util::text::trim(w.word));
    part.start = to_source(piece, words.front().start);
    part.end = to_source(piece, words.back().end);
  }
  for (auto& w : words) {
    w.start = to_source(piece, w.start);
    w.end = std::max(to_source(piece, w.end), w.start);
  }
  part.words = std::move(words);
  if (part.end < part.start) part.end = part.start;
  return part;
}

// The loudest 20-ms stretch of [start, end) as a root mean square (0 for none).
float loudest_frame(std::span<const float> samples, double start, double end) {
  const std::span<const float> slice = samples_of(samples, start, end);
  constexpr std::size_t kFrame = 320;
  float loudest = 0.0f;
  for (std::size_t at = 0; at < slice.size(); at += kFrame) {
    const std::size_t n = std::min(kFrame, slice.size() - at);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) sum += static_cast<double>(slice[at + k]) * slice[at + k];
    loudest = std::max(loudest, static_cast<float>(std::sqrt(sum / static_cast<double>(n))));
  }
  return loudest;
}

// The middle of the latest quiet stretch of at least kMinQuietCutSeconds whose middle lies in
// [lo, hi]: 20-ms frames (on the recording's frame grid) each within kPauseSoundRatio of `loud`,
// scanned over [from, to). None without samples or without sound to compare with.
std::optional<double> latest_quiet_middle(std::span<const float> samples, double from, double to, double lo,
                                          double hi, float loud) {
  if (samples.empty() || !(loud > 0.0f) || !(hi >= lo)) return std::nullopt;
  constexpr std::size_t kFrame = 320;
  constexpr double kFrameSeconds = static_cast<double>(kFrame) / kSampleRateHz;
  const float quiet = loud * kPauseSoundRatio;
  const std::size_t first = sample_index(from) / kFrame;
  const std::size_t last = std::min(sample_index(to), samples.size()) / kFrame;
  std::optional<double> found;
  std::optional<std::size_t> run_start;
  const auto close_run = [&](std::size_t end_frame) {
    if (!run_start) return;
    const double a = static_cast<double>(*run_start) * kFrameSeconds;
    const double b = static_cast<double>(end_frame) * kFrameSeconds;
    const double middle = (a + b) * 0.5;
    if (b - a >= kMinQuietCutSeconds - 1e-9 && middle >= lo && middle <= hi) found = middle;
    run_start.reset();
  };
  for (std::size_t f = first; f < last; ++f) {
    double sum = 0.0;
    for (std::size_t k = f * kFrame; k < (f + 1) * kFrame; ++k) sum += static_cast<double>(samples[k]) * samples[k];
    const bool is_quiet = std::sqrt(sum / static_cast<double>(kFrame)) <= quiet;
    if (is_quiet && !run_start) run_start = f;
    if (!is_quiet) close_run(f);
  }
  close_run(last);
  return found;
}

}  // namespace

bool pause_carries_sound(std::span<const float> samples, const AsrChunk& before, const AsrChunk& after) {
  if (samples.empty()) return false;
  const double pause = after.start - before.end;
  if (!(pause > 0.0) || pause > kMaxKeptPauseSeconds) return false;
  const float heard = loudest_frame(samples, before.end, after.start);
  if (!(heard > 0.0f)) return false;  // digital silence
  // The speech on either side of the pause, as far as kMaxKeptPauseSeconds from it.
  const float speech = std::max(loudest_frame(samples, std::max(before.start, before.end - kMaxKeptPauseSeconds), before.end),
                                loudest_frame(samples, after.start, std::min(after.end, after.start + kMaxKeptPauseSeconds)));
  return heard >= speech * kPauseSoundRatio;
}

std::vector<ChunkWindow> plan_chunk_windows(std::span<const AsrChunk> chunks, double max_seconds,
                                            std::span<const VadSpan> speech, std::span<const float> samples) {
  std::vector<ChunkWindow> windows;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const AsrChunk& chunk = chunks[i];
    const bool same_speaker = i > 0 && chunk.speaker == chunks[i - 1].speaker;
    const double pause = i > 0 ? std::max(chunk.start - chunks[i - 1].end, 0.0) : 0.0;
    // A pause that is not silent goes with the chunk after it, whole: the voice detector may have
    // missed quiet speech there (a word the crosstalk gate turned down), and cutting the pause would
    // take it away from the engine.
    const double lead = same_speaker && pause_carries_sound(samples, chunks[i - 1], chunk) ? pause : 0.0;
    const double from = chunk.start - lead;
    const double length = std::max(chunk.end - from, 0.0);
    // A known change of speaker starts a new window: word times at the change decide who said them.
    if (!windows.empty() && same_speaker) {
      ChunkWindow& open = windows.back();
      const double start = open.length + (lead > 0.0 ? 0.0 : std::min(pause, kWindowGapSeconds));
      if (start + length <= max_seconds) {
        open.pieces.push_back(WindowPiece{i, start, from, length});
        open.length = start + length;
        continue;
      }
      // The latest pause inside the chunk whose middle leaves a first part that fills the window.
      std::optional<double> cut;
      const double room = max_seconds - start;
      for (std::size_t s = 1; s < speech.size(); ++s) {
        const double quiet_from = speech[s - 1].end;
        const double quiet_to = speech[s].start;
        if (!(quiet_to > quiet_from)) continue;
        const double middle = (quiet_from + quiet_to) * 0.5;
        if (middle <= chunk.start || middle >= chunk.end) continue;
        const double first = middle - from;
        if (first >= kMinWindowPartSeconds && first <= room) cut = middle;
      }
      // Sentences a breath apart: the voice detector heard one span, but the recording falls silent
      // between them. A later cut there fills more of the window instead of leaving its end empty.
      if (!samples.empty()) {
        const double lo = std::max({from + kMinWindowPartSeconds, chunk.start, cut.value_or(0.0)});
        const double hi = std::min(from + room, chunk.end);
        const float loud = loudest_frame(samples, chunk.start, chunk.end);
        const auto quiet = latest_quiet_middle(samples, lo - kMinQuietCutSeconds, hi + kMinQuietCutSeconds, lo, hi, loud);
        if (quiet && *quiet > chunk.start && *quiet < chunk.end && (!cut || *quiet > *cut)) cut = quiet;
      }
      if (cut) {
        const double first = *cut - from;
        WindowPiece head{i, start, from, first};
        head.closes = false;
        open.pieces.push_back(head);
        open.length = start + first;
        WindowPiece tail{i, 0.0, *cut, chunk.end - *cut};
        tail.opens = false;
        windows.push_back(ChunkWindow{{tail}, tail.length});
        continue;
      }
    }
    windows.push_back(ChunkWindow{{WindowPiece{i, 0.0, from, length}}, length});
  }
  return windows;
}

std::vector<float> window_samples(std::span<const float> samples, const ChunkWindow& window) {
  std::vector<float> out;
  bool heard = false;
  for (const WindowPiece& piece : window.pieces) {
    const std::span<const float> slice = samples_of(samples, piece.source_start, piece.source_start + piece.length);
    if (slice.empty()) continue;
    heard = true;
    const std::size_t at = sample_index(piece.window_start);
    if (out.size() < at + slice.size()) out.resize(at + slice.size(), 0.0f);
    std::copy(slice.begin(), slice.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  if (!heard) out.clear();
  return out;
}

std::vector<std::vector<stt::TranscribedChunk>> split_window_segments(std::vector<stt::TranscribedChunk> segments,
                                                                      const ChunkWindow& window) {
  std::vector<std::vector<stt::TranscribedChunk>> out(window.pieces.size());
  for (auto& segment : segments) {
    if (segment.words.empty()) {
      const std::size_t p = piece_at(window, (segment.start + segment.end) * 0.5);
      out[p].push_back(part_of(segment, {}, window.pieces[p], true));
      continue;
    }
    // Runs of consecutive words in the same piece.
    std::vector<std::pair<std::size_t, std::vector<stt::Word>>> runs;
    for (auto& w : segment.words) {
      const std::size_t p = piece_at(window, (w.start + w.end) * 0.5);
      if (runs.empty() || runs.back().first != p) runs.emplace_back(p, std::vector<stt::Word>{});
      runs.back().second.push_back(std::move(w));
    }
    const bool whole = runs.size() == 1;
    for (auto& [p, words] : runs) out[p].push_back(part_of(segment, std::move(words), window.pieces[p], whole));
  }
  for (auto& list : out)
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

std::vector<bool> pieces_reading_alike(const std::vector<std::vector<stt::TranscribedChunk>>& per_piece) {
  // The window's words in order, each with its piece, as the hallucination filter normalizes them
  // (one space between words).
  std::vector<std::string> words;
  std::vector<std::size_t> piece_of;
  for (std::size_t p = 0; p < per_piece.size(); ++p) {
    for (const auto& segment : per_piece[p]) {
      std::string word;
      const std::string text = stt::normalize_for_hallucination_match(segment.text) + ' ';
      for (const char c : text) {
        if (c != ' ') {
          word += c;
        } else if (!word.empty()) {
          words.push_back(std::move(word));
          piece_of.push_back(p);
          word.clear();
        }
      }
    }
  }
  std::vector<bool> alike(per_piece.size(), false);
  if (words.size() < kAlikeRunWords) return alike;
  const auto mark = [&](std::size_t at) {
    for (std::size_t k = at; k < at + kAlikeRunWords; ++k) alike[piece_of[k]] = true;
  };
  // Where each run of kAlikeRunWords words was first seen.
  std::map<std::vector<std::string>, std::size_t> first_seen;
  for (std::size_t i = 0; i + kAlikeRunWords <= words.size(); ++i) {
    std::vector<std::string> run(words.begin() + static_cast<std::ptrdiff_t>(i),
                                 words.begin() + static_cast<std::ptrdiff_t>(i + kAlikeRunWords));
    const auto [seen, fresh] = first_seen.emplace(std::move(run), i);
    if (fresh) continue;
    // A run said again inside one piece is that piece's own business.
    const std::size_t earlier = seen->second;
    if (piece_of[earlier + kAlikeRunWords - 1] == piece_of[i]) continue;
    mark(earlier);
    mark(i);
  }
  return alike;
}

}  // namespace talvora_offline_lib::pipeline
