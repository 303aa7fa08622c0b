/*
 * Turns a job's vocabulary into the hint its speech engine takes: a list of separate terms for
 * Parakeet, or one running text for whisper. The text is filled in order of importance, with the
 * language sentence first, then hotwords and the disfluent sample, then vocabulary rows while
 * bytes remain. Both routes cut hotword text with the same splitter. A separate check reports list
 * terms that the loaded Parakeet model has no tokens for.
 */
#include "pipeline/prompt.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "pipeline/progress.hpp"
#include "pipeline/stt/parakeet/engine.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr std::size_t kMinHotwordPartChars = 5;

// Compares exactly, so spellings that differ in case are both kept; the first occurrence sets the
// order.
void add_unique(std::vector<std::string>& list, std::string_view term) {
  if (std::find(list.begin(), list.end(), term) == list.end()) list.emplace_back(term);
}

// The returned views point into `s`, which must outlive them. Runs of white space yield no empty
// words.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  std::size_t at = 0;
  while (at < s.size()) {
    const auto d = util::text::first_code_point(s.substr(at));
    if (util::text::is_white_space(d.cp)) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
    at += d.len;
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

// Counts code points rather than bytes, so accented letters do not make a word look longer.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<std::size_t>(util::text::first_code_point(s).len, 1));
    ++n;
  }
  return n;
}

bool starts_with_capital(std::string_view word) {
  return u_isupper(static_cast<UChar32>(util::text::first_code_point(word).cp));
}

// Typed hotwords come before vocabulary rows. A term of several words also adds its longer
// capitalised words, so that they can match alone: "Port of Antwerp" adds "Antwerp", but not
// "Port" (4 characters) or "of". A one-word term is kept whatever its length or case.
stt::DecodeHint hotword_list(const jobs::JobVocabulary& vocabulary) {
  std::vector<std::string> candidates;
  if (vocabulary.hotwords) candidates = split_hotwords(*vocabulary.hotwords);
  for (const auto& row : vocabulary.terms) {
    const std::string_view term = util::text::trim(row.term);
    if (!term.empty()) candidates.emplace_back(term);
  }
  std::vector<std::string> list;
  for (const std::string& candidate : candidates) {
    add_unique(list, candidate);
    const auto words = split_white_space(candidate);
    if (words.size() < 2) continue;
    for (std::string_view word : words)
      if (char_count(word) >= kMinHotwordPartChars && starts_with_capital(word)) add_unique(list, word);
  }
  if (list.empty()) return {};
  return stt::HotwordHint{std::move(list)};
}

// Lower ranks are placed first, so when the prompt runs out of room the global terms are the first
// to be dropped.
int scope_rank(jobs::VocabScope scope) {
  switch (scope) {
    case jobs::VocabScope::job:
      return 0;
    case jobs::VocabScope::folder:
      return 1;
    case jobs::VocabScope::global:
      return 2;
  }
  return 2;
}

// Text that fits is kept as typed; otherwise whole pieces are joined up to the first that does not
// fit. With a budget of 10, "alpha, beta, io" gives "alpha": adding "beta" would need 5 + 2 + 4 =
// 11, and "io" is not tried after that.
std::string hotword_part(std::string_view hotwords, std::size_t budget) {
  const std::string_view trimmed = util::text::trim(hotwords);
  if (trimmed.size() <= budget) return std::string(trimmed);
  std::string h;
  for (const std::string& piece : split_hotwords(hotwords)) {
    const std::size_t grown = h.size() + (h.empty() ? 0 : 2) + piece.size();
    if (grown > budget) break;
    if (!h.empty()) h += ", ";
    h += piece;
  }
  return h;
}

stt::DecodeHint initial_prompt(const jobs::JobVocabulary& vocabulary) {
  std::optional<std::string> ml;
  if (vocabulary.multilingual_languages) {
    std::vector<std::string_view> languages;
    for (const auto& l : *vocabulary.multilingual_languages)
      if (auto t = util::text::trim(l); !t.empty()) languages.push_back(t);
    // One language alone gives no sentence; blank entries do not count towards the two.
    if (languages.size() >= 2) ml = fmt::format("Multilingual recording in {}.", fmt::join(languages, ", "));
  }
  // Two bytes beside the sentence cover the space after it and the closing full stop; without it,
  // only the full stop needs room.
  const std::size_t reserved = ml ? ml->size() + 2 : 1;

  std::string main;
  if (!vocabulary.hotwords) {
    if (vocabulary.verbatim) main = kDisfluentSample;
  } else {
    // The sample's size and the ". " before it are set aside first, so long hotwords are shortened
    // rather than the sample.
    const std::size_t taken = vocabulary.verbatim ? reserved + kDisfluentSample.size() + 2 : reserved;
    const std::size_t budget = kPromptBudget > taken ? kPromptBudget - taken : 0;
    const std::string h(util::text::trim(hotword_part(*vocabulary.hotwords, budget)));
    if (vocabulary.verbatim && !h.empty()) {
      main = fmt::format("{}. {}", h, kDisfluentSample);
    } else if (vocabulary.verbatim) {
      main = kDisfluentSample;
    } else {
      main = h;
    }
  }

  std::vector<const jobs::VocabularyRow*> rows;
  for (const auto& row : vocabulary.terms) rows.push_back(&row);
  // Stable, so rows of the same scope keep the order in which the job lists them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto* a, const auto* b) { return scope_rank(a->scope_kind) < scope_rank(b->scope_kind); });
  // Keys are lower case, so a row that repeats a hotword or an earlier row in another case is
  // skipped.
  std::set<std::string> known;
  for (const std::string& piece : split_hotwords(main)) known.insert(util::to_lower(piece));
  std::vector<std::string_view> new_terms;
  for (const auto* row : rows) {
    if (util::text::trim(row->term).empty()) continue;
    if (!known.insert(util::to_lower(row->term)).second) continue;
    new_terms.push_back(row->term);
  }

  // Counts from the full allowance again, because the buffer starts out holding `main`. Without a
  // language sentence it is 899 bytes.
  const std::size_t budget = ml ? (kPromptBudget > ml->size() + 2 ? kPromptBudget - (ml->size() + 2) : 0)
                                : kPromptBudget - 1;
  std::string buffer = main;
  for (std::string_view term : new_terms) {
    const std::size_t grown = buffer.size() + (buffer.empty() ? 0 : 2) + term.size();
    // Stops at the first term that does not fit, so a lower-ranked term never takes the place of a
    // higher one.
    if (grown > budget) break;
    if (!buffer.empty()) buffer += ", ";
    buffer += term;
  }

  std::string text;
  if (ml) {
    text = buffer.empty() ? *ml : fmt::format("{} {}", *ml, buffer);
  } else {
    text = std::move(buffer);
  }
  if (text.empty()) return {};
  // Uses the byte held back in the budgets above.
  if (!text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text += '.';
  return stt::PromptHint{std::move(text)};
}

}  // namespace

std::vector<std::string> split_hotwords(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t cut = text.find_first_of(",;\n");
    // When no separator is left, `cut` is npos and substr takes the rest as the last piece. "a;
    // b,,c" gives a, b and c.
    const std::string_view piece = util::text::trim(text.substr(0, cut));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return pieces;
}

stt::DecodeHint build_decode_prompt(bool is_parakeet, const jobs::JobVocabulary& vocabulary) {
  return is_parakeet ? hotword_list(vocabulary) : initial_prompt(vocabulary);
}

void note_unwritable_terms(const stt::DecodeHint& hint, stt::SttState& stt, app::EventSink& events,
                           const std::optional<std::string>& job_id) {
  const auto* hotwords = std::get_if<stt::HotwordHint>(&hint);
  if (!hotwords) return;
  std::vector<std::string> unwritable;
  // The terms are gathered inside the callback and reported after it returns. If no backend is
  // loaded or it is not Parakeet, the list stays empty and nothing is sent. The hint itself is not
  // changed here.
  stt.with_backend([&](const stt::SpeechBackend* backend) {
    const auto* parakeet = backend ? std::get_if<stt::ParakeetBackend>(backend) : nullptr;
    if (!parakeet) return;
    for (const std::string& term : hotwords->terms) {
      const auto ids = stt::parakeet::tokenize_term(*parakeet->engine, term);
      if (!ids || ids->empty()) unwritable.push_back(term);
    }
  });
  if (unwritable.empty()) return;
  emit_info(events, fmt::format("Vocabulary terms the speech model cannot write, left out: {}", fmt::join(unwritable, ", ")),
            job_id);
}

}  // namespace talvora_offline_lib::pipeline
