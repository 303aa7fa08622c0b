/*
 * Cuts transcribed segments wherever the speech changes between the microphone and the far side.
 * The detector's intervals are first shaped into a timeline; each word is then tested against it,
 * optionally smoothed within its sentence, and neighbours with equal labels are emitted as one new
 * segment. Segments without words skip those steps and are judged whole by their overlap. No state
 * is kept between calls, but the timeline has to be prepared before attribution, since the word
 * test takes its bounds as they are.
 */
#include "pipeline/meeting_attribution.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "util/text.hpp"
#include "pipeline/stt/transcript.hpp"
#include "pipeline/stt/tuning.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr double kStartLead = 0.05;
constexpr double kMinPreparedLength = 0.01;
constexpr double kMergeDistance = 0.7;
constexpr double kSentencePause = 0.4;
constexpr std::size_t kIslandMaxWords = 3;  // fewer than this
constexpr double kIslandMaxSeconds = 0.6;
constexpr double kOverlapRatio = 0.5;
constexpr double kMinSegmentLength = 1e-9;

enum class Side { local, remote };

bool contains(const std::vector<RemoteInterval>& timeline, double t) {
  return std::any_of(timeline.begin(), timeline.end(), [t](const RemoteInterval& r) { return r.start <= t && t < r.end; });
}

// The start or the midpoint decides; the end is not looked at. With far-side speech at [1.1, 2.0),
// a word from 1.0 to 1.4 is remote through its midpoint 1.2, while one from 0.9 to 1.1 is local.
Side label_word(const db::Word& w, const std::vector<RemoteInterval>& timeline) {
  if (contains(timeline, w.start) || contains(timeline, (w.start + w.end) * 0.5)) return Side::remote;
  return Side::local;
}

// Closing characters that may stand after a sentence's terminator.
bool is_trailing_closer(char32_t c) {
  return c == U' ' || c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'}' || c == U'\u00BB';
}

bool is_terminator(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF0E' ||
         c == U'\uFF1F' || c == U'\uFF61';
}

// Peels closers off the right until another character decides: a word ending in a full stop and a
// quote ends a sentence, a word made of closers alone does not.
bool ends_in_terminator(std::string_view word) {
  while (!word.empty()) {
    const char32_t c = util::text::last_code_point(word);
    if (!is_trailing_closer(c)) return is_terminator(c);
    // Every closer is ASCII except », which takes two bytes.
    word.remove_suffix(c == U'\u00BB' ? 2 : 1);
  }
  return false;
}

double span_of(const db::Word& w) { return std::max(w.end - w.start, 0.0); }

// Returns the index of the sentence's last word, inclusive. `from` must be a valid index; the
// last-word test comes first so that words[j + 1] exists in the pause test.
std::size_t sentence_end(const std::vector<db::Word>& words, std::size_t from) {
  for (std::size_t j = from;; ++j) {
    if (j + 1 == words.size()) return j;
    if (ends_in_terminator(words[j].word)) return j;
    if (words[j + 1].start - words[j].end >= kSentencePause) return j;
  }
}

// Within each sentence, short stretches against the sentence's majority side join the majority.
void smooth_by_sentence(const std::vector<db::Word>& words, std::vector<Side>& labels) {
  for (std::size_t i = 0; i < words.size();) {
    const std::size_t j = sentence_end(words, i);
    double remote = 0.0, local = 0.0;
    // Sides are weighed by spoken seconds, not by word count, and a tie falls to local.
    for (std::size_t k = i; k <= j; ++k) (labels[k] == Side::remote ? remote : local) += span_of(words[k]);
    const Side majority = remote > local ? Side::remote : Side::local;
    for (std::size_t k = i; k <= j;) {
      if (labels[k] == majority) {
        ++k;
        continue;
      }
      std::size_t m = k;
      while (m <= j && labels[m] != majority) ++m;
      // Both limits must hold, and the time includes the pauses between the words: two words
      // spanning 3.0 to 3.5 flip, the same two spanning 3.0 to 3.7 stay.
      if (m - k < kIslandMaxWords && words[m - 1].end - words[k].start <= kIslandMaxSeconds)
        std::fill(labels.begin() + static_cast<std::ptrdiff_t>(k), labels.begin() + static_cast<std::ptrdiff_t>(m), majority);
      k = m;
    }
    i = j + 1;
  }
}

void emit_run(const std::vector<db::Word>& words, std::size_t first, std::size_t end, Side side,
              std::vector<db::Segment>& out) {
  db::Segment seg;
  for (std::size_t k = first; k < end; ++k) {
    seg.words.push_back(words[k]);
    stt::append_with_space(seg.text, words[k].word);
  }
  // A run with only blank text yields no segment, so its words leave the transcript here.
  if (util::text::trim(seg.text).empty()) return;
  seg.start_seconds = words[first].start;
  seg.end_seconds = words[end - 1].end;
  if (side == Side::remote) {
    seg.source = "remote";
  } else {
    seg.source = "local";
    seg.speaker_key = kLocalSpeakerKey;
  }
  out.push_back(std::move(seg));
}

void attribute_wordless(db::Segment seg, const std::vector<RemoteInterval>& timeline, std::vector<db::Segment>& out) {
  double overlap = 0.0;
  for (const auto& r : timeline) overlap += std::max(std::min(seg.end_seconds, r.end) - std::max(seg.start_seconds, r.start), 0.0);
  // For a segment from 10 to 14 and far-side speech at 9–11 and 13–20, the overlap is 1 + 1 = 2 s
  // and the ratio 0.5, which is not above the limit, so the segment is local.
  const double ratio = overlap / std::max(seg.end_seconds - seg.start_seconds, kMinSegmentLength);
  if (ratio > kOverlapRatio) {
    seg.source = "remote";
  } else {
    seg.source = "local";
    seg.speaker_key = kLocalSpeakerKey;
  }
  out.push_back(std::move(seg));
}

}  // namespace

std::vector<RemoteInterval> prepare_remote_intervals(const std::vector<SysVadInterval>& intervals, double hangover_s) {
  std::vector<RemoteInterval> out;
  for (const auto& iv : intervals) {
    const double start = std::max(iv.start - kStartLead, 0.0);
    // The lower bound wins for short intervals: 2.00 to 2.20 with a hangover of 0.3 becomes 1.95
    // to 1.96.
    const double end = std::max(iv.end - hangover_s, start + kMinPreparedLength);
    // Only the latest entry is compared, and the max below keeps an interval that ends earlier
    // from shortening it.
    if (!out.empty() && start - out.back().end <= kMergeDistance) {
      out.back().end = std::max(out.back().end, end);
    } else {
      out.push_back({start, end});
    }
  }
  return out;
}

std::vector<db::Segment> attribute_meeting_words(std::vector<db::Segment> segments,
                                                 const std::vector<RemoteInterval>& timeline, bool snap) {
  std::vector<db::Segment> out;
  out.reserve(segments.size());
  for (auto& seg : segments) {
    if (seg.words.empty()) {
      attribute_wordless(std::move(seg), timeline, out);
      continue;
    }
    const auto& words = seg.words;
    std::vector<Side> labels;
    labels.reserve(words.size());
    for (const auto& w : words) labels.push_back(label_word(w, timeline));
    if (snap) smooth_by_sentence(words, labels);
    for (std::size_t first = 0; first < words.size();) {
      std::size_t end = first + 1;
      while (end < words.size() && labels[end] == labels[first]) ++end;
      emit_run(words, first, end, labels[first], out);
      first = end;
    }
  }
  return out;
}

bool meeting_snap_boundaries() { return stt::tuning::read_switch("TALVORA_MEETING_SNAP_BOUNDARIES", true); }

}  // namespace talvora_offline_lib::pipeline
