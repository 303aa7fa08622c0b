/*
 * Gives transcribed segments a speaker, joins neighbouring segments whose speaker is the same, and
 * can then cut the joined pieces again between words. fuse_words_and_turns drives this:
 * label_interval labels whole segments, and recut_piece labels single words, lets sentences vote,
 * groups equal labels into runs, absorbs the short ones and builds a piece from each run that is
 * left. The turns must be sorted by start, since the overlap search stops at the first turn that
 * begins after the interval.
 */
#include "pipeline/fusion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>

#include "pipeline/segments.hpp"
#include "util/text.hpp"
#include "pipeline/stt/tuning.hpp"
#include "pipeline/text_rules.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr double kNearestTurnSeconds = 1.0;
constexpr std::uint64_t kDefaultMinRunWords = 2;

using Label = std::optional<std::int32_t>;

// The speaker of the turn that overlaps [start, end] most; fmin/fmax let a NaN side drop out
// instead of poisoning the comparison.
Label overlap_label(std::span<const SpeakerTurn> turns, double start, double end) {
  // Starting at zero with a strict comparison means a turn that merely touches the interval gives
  // no label. For a word at 2.0 to 3.0, a turn 1.0 to 2.4 overlaps 0.4 and a turn 2.4 to 4.0
  // overlaps 0.6, so the second wins.
  double best = 0.0;
  Label label;
  for (const SpeakerTurn& turn : turns) {
    // Ends are not sorted, so a turn that finished early is skipped and the search goes on; starts
    // are sorted, so the next check may stop it.
    if (turn.end < start) continue;
    if (turn.start > end) break;
    const double overlap = std::fmax(std::fmin(end, turn.end) - std::fmax(start, turn.start), 0.0);
    if (overlap > best) {
      best = overlap;
      label = turn.speaker;
    }
  }
  return label;
}

Label nearest_label(std::span<const SpeakerTurn> turns, double start, double end) {
  Label label;
  double best = 0.0;
  for (const SpeakerTurn& turn : turns) {
    // The gap between the two intervals, or zero when they meet. For 5.0 to 5.5, a turn starting
    // at 6.2 is 0.7 away and qualifies, while one that ended at 3.9 is 1.1 away and does not.
    const double distance = std::fmax(std::fmax(turn.start - end, start - turn.end), 0.0);
    if (distance > kNearestTurnSeconds) continue;
    if (!label || distance < best) {
      label = turn.speaker;
      best = distance;
    }
  }
  return label;
}

// The match is exact and case-sensitive, and an unset variable matches nothing. That is why the
// word-level switch below is off by default and the sentence vote is on.
bool env_is_one_of(const char* name, std::initializer_list<std::string_view> values) {
  const char* raw = std::getenv(name);
  if (!raw) return false;
  const std::string_view v(raw);
  return std::find(values.begin(), values.end(), v) != values.end();
}

bool word_level_switched_on() { return env_is_one_of("DIARIZE_EVAL_SNAP_BOUNDARIES", {"1", "true", "yes"}); }
bool sentence_revote_on() { return !env_is_one_of("TALVORA_FUSION_SENTENCE_REVOTE", {"0", "no", "false"}); }
std::uint64_t min_run_words() {
  return stt::tuning::read_u64("DIARIZE_EVAL_SNAP_MIN_WORDS").value_or(kDefaultMinRunWords);
}

bool ends_sentence(std::string_view word) {
  std::string_view w = util::text::trim(word);
  constexpr std::array<std::string_view, 5> kClosers{"\"", "'", ")", "]", "\u201D"};
  // Closers can be nested, so passes repeat until one strips nothing: a word ending in a full
  // stop, a quote and a bracket loses the bracket, then the quote, and still counts as a sentence
  // end.
  for (bool stripped = true; stripped && !w.empty();) {
    stripped = false;
    for (std::string_view c : kClosers) {
      if (w.ends_with(c)) {
        w.remove_suffix(c.size());
        stripped = true;
      }
    }
  }
  if (w.empty()) return false;
  constexpr std::array<std::string_view, 8> kEnders{".", "!", "?", "\u3002", "\uFF01", "\uFF0E", "\uFF1F", "\uFF61"};
  return std::any_of(kEnders.begin(), kEnders.end(), [&](std::string_view e) { return w.ends_with(e); });
}

// Most words wins; on equal counts a speaker beats none, and the smaller index beats a larger one.
Label vote(std::span<const Label> labels) {
  std::map<Label, std::size_t> counts;  // none sorts first, then speakers by index
  for (const Label& l : labels) ++counts[l];
  Label winner;
  std::size_t best = 0;
  bool have = false;
  for (const auto& [label, count] : counts) {
    // The map runs in ascending order, so a tie between speakers keeps the smaller index. With two
    // words of none, one of speaker 0 and two of speaker 1, none leads first and speaker 1 then
    // takes the tie.
    const bool better = !have || count > best || (count == best && !winner && label);
    if (better) {
      winner = label;
      best = count;
      have = true;
    }
  }
  return winner;
}

// A stretch of consecutive words with one label. The runs of a piece stay in order, are not empty
// and cover its words without gaps; absorbing must keep that.
struct Run {
  Label label;
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last word
  std::size_t size() const { return end - begin; }
};

void join_equal_neighbours(std::vector<Run>& runs) {
  std::vector<Run> joined;
  for (const Run& r : runs) {
    if (!joined.empty() && joined.back().label == r.label) {
      joined.back().end = r.end;
    } else {
      joined.push_back(r);
    }
  }
  runs = std::move(joined);
}

void absorb_short_runs(std::vector<Run>& runs, std::uint64_t min_words) {
  while (runs.size() >= 2) {
    // Finds the first run below the minimum, not the smallest. Runs of 5, 1 and 3 words for A, B,
    // A with a minimum of 2 become A 6 and A 3, then one run of 9. The count falls in each pass,
    // so the loop ends, and a sole remaining run stays however short.
    const auto shortest = std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.size() < min_words; });
    if (shortest == runs.end()) return;
    const std::size_t i = static_cast<std::size_t>(shortest - runs.begin());
    if (i == 0) {
      runs[1].begin = runs[0].begin;
    } else if (i + 1 == runs.size()) {
      runs[i - 1].end = runs[i].end;
    } else if (runs[i + 1].size() > runs[i - 1].size()) {
      runs[i + 1].begin = runs[i].begin;
    } else {
      runs[i - 1].end = runs[i].end;
    }
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
    // Absorbing can bring two runs of one speaker together; they must be joined before the next
    // pass measures lengths, or a half could be taken for a short run.
    join_equal_neighbours(runs);
  }
}

std::vector<FusedPiece> recut_piece(FusedPiece piece, std::span<const SpeakerTurn> turns,
                                      std::uint64_t min_words, bool revote) {
  std::vector<FusedPiece> out;
  if (piece.words.empty()) {
    out.push_back(std::move(piece));
    return out;
  }
  const auto& words = piece.words;
  std::vector<Label> labels;
  labels.reserve(words.size());
  // A word that no turn overlaps takes the label of the word before it, starting from the piece's
  // own speaker. The nearest turn is asked only while there is no label to carry.
  Label carried = piece.speaker;
  for (const auto& w : words) {
    Label label = overlap_label(turns, w.start, w.end);
    if (!label) label = carried ? carried : nearest_label(turns, w.start, w.end);
    labels.push_back(label);
    carried = label;
  }

  if (revote) {
    std::vector<Label> voted = labels;
    std::size_t sentence_start = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // The last word closes the final sentence even without a closing mark, so the vote covers
      // the whole piece.
      if (!(ends_sentence(words[i].word) || i + 1 == words.size())) continue;
      const Label winner =
          vote(std::span<const Label>(labels).subspan(sentence_start, i + 1 - sentence_start));
      std::fill(voted.begin() + static_cast<std::ptrdiff_t>(sentence_start),
                voted.begin() + static_cast<std::ptrdiff_t>(i + 1), winner);
      sentence_start = i + 1;
    }
    labels = std::move(voted);
  }

  std::vector<Run> runs;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!runs.empty() && runs.back().label == labels[i]) {
      runs.back().end = i + 1;
    } else {
      runs.push_back(Run{labels[i], i, i + 1});
    }
  }
  // This runs after the vote, so a one-word sentence that won its own label is still absorbed by a
  // neighbour when the minimum is 2.
  absorb_short_runs(runs, min_words);

  for (const Run& run : runs) {
    // Text and times are rebuilt from the words, so the piece's earlier text is dropped here. Runs
    // are not empty, which keeps run.end - 1 valid.
    std::string text;
    for (std::size_t i = run.begin; i < run.end; ++i) append_with_space(text, util::text::trim(words[i].word));
    const std::span<const stt::Word> run_words(words.data() + run.begin, run.size());
    out.push_back(FusedPiece{strip_leading_dashes(text), collect_chunk_words(run_words), run.label,
                               words[run.begin].start, words[run.end - 1].end});
  }
  return out;
}

}  // namespace

std::optional<std::int32_t> label_interval(std::span<const SpeakerTurn> turns, double start, double end) {
  if (Label label = overlap_label(turns, start, end)) return label;
  return nearest_label(turns, start, end);
}

std::vector<FusedPiece> fuse_words_and_turns(std::span<const ChunkTranscript> chunks,
                                             std::span<const SpeakerTurn> turns, bool snap) {
  std::vector<FusedPiece> pieces;
  if (turns.empty()) return pieces;

  for (const ChunkTranscript& chunk : chunks) {
    for (const stt::TranscribedChunk& segment : chunk.segments) {
      const Label label = label_interval(turns, segment.start, segment.end);
      std::string text = strip_leading_dashes(segment.text);
      std::vector<stt::Word> words = collect_chunk_words(segment.words);
      // Two neighbours without a speaker compare equal and are joined too, also across a chunk
      // boundary.
      if (!pieces.empty() && pieces.back().speaker == label) {
        FusedPiece& last = pieces.back();
        last.end = segment.end;
        append_with_space(last.text, text);
        last.words.insert(last.words.end(), std::make_move_iterator(words.begin()),
                          std::make_move_iterator(words.end()));
        continue;
      }
      pieces.push_back(FusedPiece{std::move(text), std::move(words), label, segment.start, segment.end});
    }
  }

  if (!snap && !word_level_switched_on()) return pieces;
  const std::uint64_t min_words = min_run_words();
  const bool revote = sentence_revote_on();
  std::vector<FusedPiece> out;
  for (FusedPiece& piece : pieces) {
    // Pieces are re-cut one by one and not joined afterwards, so the last run of one piece and the
    // first of the next can have the same speaker.
    auto recut = recut_piece(std::move(piece), turns, min_words, revote);
    out.insert(out.end(), std::make_move_iterator(recut.begin()), std::make_move_iterator(recut.end()));
  }
  return out;
}

}  // namespace talvora_offline_lib::pipeline
