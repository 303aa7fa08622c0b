/*
 * Builds timed words from token pieces, and sentence chunks from words. group_piece_words cuts the
 * tokens at pieces with a leading space and passes each group to parakeet_words, which joins the
 * text and derives times and confidence. group_sentences then consumes the word list and closes a
 * chunk after sentence punctuation.
 */
#include "pipeline/stt/parakeet/words.hpp"

#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {
namespace {

bool has_alphanumeric(std::string_view s) {
  while (!s.empty()) {
    const util::text::Decoded d = util::text::first_code_point(s);
    if (util::text::is_alphanumeric(d.cp)) return true;
    s.remove_prefix(d.len);
  }
  return false;
}

bool starts_word(const ParakeetToken& t) { return !t.text.empty() && t.text.front() == ' '; }

// Only the final byte counts: `Dr.` closes a sentence, while `3.5` or a word with a quote after
// its full stop does not.
bool closes_sentence(std::string_view word) {
  if (word.empty()) return false;
  const char last = word.back();
  return last == '.' || last == '?' || last == '!';
}

}  // namespace

std::optional<Word> parakeet_words(std::span<const ParakeetToken> group, double offset) {
  if (group.empty()) return std::nullopt;
  std::string joined;
  for (const auto& t : group) joined += t.text;
  const std::string_view text = util::text::trim(joined);
  if (text.empty()) return std::nullopt;

  // Punctuation pieces neither lower the confidence nor stretch the end; a group of nothing but
  // punctuation counts all its pieces.
  std::vector<const ParakeetToken*> content;
  for (const auto& t : group)
    if (has_alphanumeric(t.text)) content.push_back(&t);
  if (content.empty())
    for (const auto& t : group) content.push_back(&t);

  double sum = 0.0;
  for (const auto* t : content) sum += static_cast<double>(t->confidence);

  // A group may open with a bare space piece; the word's start is taken from the first piece with
  // visible text.
  const ParakeetToken* first = &group.front();
  for (const auto& t : group) {
    if (!util::text::trim(t.text).empty()) {
      first = &t;
      break;
    }
  }
  // With `hi` at frame 10 for 3 frames, `.` at frame 20 and offset 0, the word runs from 0.8 s to
  // 13 * 0.08 = 1.04 s. content cannot be empty here, because an empty group has already returned.
  const ParakeetToken& last = *content.back();
  Word word;
  word.word = std::string(text);
  word.start = offset + static_cast<double>(first->frame) * kSecondsPerFrame;
  word.end = offset + static_cast<double>(last.frame + last.duration) * kSecondsPerFrame;
  word.confidence = sum / static_cast<double>(content.size());
  return word;
}

std::vector<Word> group_piece_words(std::span<const ParakeetToken> tokens, double offset) {
  std::vector<Word> words;
  std::size_t group_start = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The index check stops a leading space on the group's own first token from cutting off an
    // empty group.
    if (i > group_start && starts_word(tokens[i])) {
      if (auto w = parakeet_words(tokens.subspan(group_start, i - group_start), offset)) words.push_back(std::move(*w));
      group_start = i;
    }
  }
  if (group_start < tokens.size())
    if (auto w = parakeet_words(tokens.subspan(group_start), offset)) words.push_back(std::move(*w));
  return words;
}

std::vector<TranscribedChunk> group_sentences(std::vector<Word> words) {
  std::vector<TranscribedChunk> chunks;
  TranscribedChunk current;
  auto close = [&] {
    // The final call finds nothing open when the last word has already closed its chunk, or when
    // there were no words.
    if (current.words.empty()) return;
    current.start = current.words.front().start;
    current.end = current.words.back().end;
    chunks.push_back(std::move(current));
    current = TranscribedChunk{};
  };
  for (Word& w : words) {
    // Decided before the word is moved into the chunk, after which its text can no longer be
    // relied on.
    const bool ends = closes_sentence(w.word);
    if (!current.text.empty()) current.text += ' ';
    current.text += w.word;
    current.words.push_back(std::move(w));
    if (ends) close();
  }
  close();
  return chunks;
}

}  // namespace talvora_offline_lib::pipeline::stt::parakeet
