/*
 * Builds timed words from the decoded tokens of one segment. Each token's bytes pass through
 * take_piece, which holds back an unfinished character. The first code point of the resulting
 * piece then decides whether WordBuilder opens a new word or extends the open one. Finished words
 * collect in the builder until take() closes the last one, and settle_ends makes a final pass over
 * their end times, since that needs the start of the following word.
 */
#include "pipeline/stt/whisper/words.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pipeline::stt::whisper {
namespace {

// Hiragana, katakana and their extensions, plus Han ideographs of the basic plane. Hangul is
// outside these ranges, so Korean pieces are joined by their leading spaces like Latin ones.
bool is_east_asian(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// Marks that belong to the word before them.
bool is_trailing_punctuation(char32_t c) {
  switch (c) {
    case U'!':
    case U'%':
    case U'\'':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U']':
    case U'}':
    case U'\u2019':
    case U'\u201D':
    case U'\u2026':
      return true;
    default:
      return false;
  }
}

// Clamp that tolerates an empty range (a segment whose start lies after its end): the upper bound wins.
double clamp_into(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

struct OpenWord {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  double p_sum = 0.0;
  std::size_t count = 0;
};

// Holds at most one open word. Starting a word closes the previous one, so words come out in token
// order.
class WordBuilder {
 public:
  void start_word(std::string piece, double start, double end, float p) {
    close();
    open_ = OpenWord{std::move(piece), start, end, static_cast<double>(p), 1};
  }
  // Needs an open word, because open_ is dereferenced unchecked; segment_words asks has_open() or
  // open_has_text() first. The end only moves forward, so a token with an earlier time cannot
  // shorten the word.
  void append(std::string_view piece, double end, float p) {
    open_->text += piece;
    if (end > open_->end) open_->end = end;
    open_->p_sum += static_cast<double>(p);
    ++open_->count;
  }
  // A word that is blank after trimming is dropped here. The others get the mean of their token
  // probabilities: 0.9 and 0.7 give 0.8.
  void close() {
    if (!open_) return;
    const std::string_view trimmed = util::text::trim(open_->text);
    if (!trimmed.empty())
      words_.push_back(
          Word{std::string(trimmed), open_->start, open_->end, open_->p_sum / static_cast<double>(open_->count)});
    open_.reset();
  }
  bool has_open() const { return open_.has_value(); }
  bool open_has_text() const { return open_ && !open_->text.empty(); }
  std::vector<Word> take() {
    close();
    return std::move(words_);
  }

 private:
  std::optional<OpenWord> open_;
  std::vector<Word> words_;
};

// Splits the pending bytes into the piece that can be shown now and the tail of a character that the
// next token completes.
std::string take_piece(std::string& pending) {
  const std::size_t bad = util::utf8_error_offset(pending);
  if (bad == std::string::npos) return std::exchange(pending, {});
  if (util::text::is_incomplete_sequence(std::string_view(pending).substr(bad))) {
    std::string piece = pending.substr(0, bad);
    pending.erase(0, bad);
    return piece;
  }
  std::string piece = util::text::utf8_lossy(pending);
  pending.clear();
  return piece;
}

// Words timed by t_dtw arrive with start equal to end, so they are stretched to the next start:
// words at 1.00 and 1.40 make the first one end at 1.40. The last word uses the segment end
// instead.
void settle_ends(std::vector<Word>& words, double segment_end) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double next = i + 1 < words.size() ? words[i + 1].start : segment_end;
    Word& w = words[i];
    if (!(w.end > w.start)) w.end = std::fmax(w.start, next);
    if (w.end > next) w.end = next;
  }
}

}  // namespace

std::vector<Word> segment_words(std::span<const WhisperToken> tokens, double segment_start, double segment_end) {
  WordBuilder builder;
  std::string pending;
  for (const WhisperToken& token : tokens) {
    if (!token.text || token.text->empty()) continue;
    const std::string_view raw = *token.text;
    // Special tokens are skipped before their bytes reach pending, so one standing between the
    // halves of a split character does not spoil it.
    if (raw.starts_with("<|") || raw.starts_with("[_")) continue;
    pending += raw;
    std::string piece = take_piece(pending);
    if (piece.empty()) continue;

    double start, end;
    if (token.t_dtw >= 0) {
      start = end = static_cast<double>(token.t_dtw);
    } else {
      // A negative t0 counts as 0, and the end is at least t0: t0 = 120 with t1 = 90 gives 120 for
      // both, which is 1.2 s after scaling.
      start = static_cast<double>(std::max<std::int64_t>(token.t0, 0));
      end = static_cast<double>(std::max(token.t0, token.t1));
    }
    start = clamp_into(start * 0.01, segment_start, segment_end);
    end = clamp_into(end * 0.01, segment_start, segment_end);

    const char32_t first = util::text::first_code_point(piece).cp;
    if (is_east_asian(first)) {
      builder.start_word(std::move(piece), start, end, token.p);
    } else if (is_trailing_punctuation(first)) {
      if (builder.has_open()) {
        builder.append(piece, end, token.p);
      } else {
        builder.start_word(std::move(piece), start, end, token.p);
      }
    } else if (first == U' ') {
      // A token of spaces alone opens a word with empty text. A following piece without a space
      // then starts its own word with its own times, and the empty one vanishes in close().
      const std::size_t text_at = piece.find_first_not_of(' ');
      builder.start_word(text_at == std::string::npos ? std::string() : piece.substr(text_at), start, end, token.p);
    } else if (builder.open_has_text()) {
      builder.append(piece, end, token.p);
    } else {
      builder.start_word(std::move(piece), start, end, token.p);
    }
  }
  std::vector<Word> words = builder.take();
  settle_ends(words, segment_end);
  return words;
}

}  // namespace talvora_offline_lib::pipeline::stt::whisper
