/*
 * Turns proposed word replacements in a transcript into planned edits or numbered refusals,
 * without changing the transcript. build_edit_transcript numbers the words across all segments;
 * plan_edit_batch finds each edit's words, trims what did not change, splits the rest into hunks,
 * has classify_change and gate_change judge each hunk, and merges the results into one decision.
 * For a planned edit, build_audio_check works out the time window and the two readings that an
 * audio check can compare. Word positions are either local to a segment or global, and
 * word_offsets converts between them.
 */
#include "assistant/edit_plan.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::assistant {
namespace {

namespace ut = util::text;

// How many words on each side of a hunk classify_change sees, so that a vocabulary term reaching
// beyond the hunk can still be found.
constexpr std::size_t kContextWords = 8;
// Added before the first and after the last edited word's time, in the unit of the word times.
constexpr double kWindowPad = 2.0;

// ASCII is checked for digits directly and is_numeric is asked just from 0x80 up. The step of at
// least one byte keeps the loop moving even if a code point reports length zero.
bool has_numeric(std::string_view s) {
  while (!s.empty()) {
    const auto d = ut::first_code_point(s);
    if ((d.cp >= '0' && d.cp <= '9') || (d.cp >= 0x80 && ut::is_numeric(d.cp))) return true;
    s.remove_prefix(std::max<std::size_t>(d.len, 1));
  }
  return false;
}

std::string join_space(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Takes the half-open range [from, to). Callers must keep from <= to <= v.size(), as nothing is
// checked here.
std::vector<std::string> slice(const std::vector<std::string>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Uses the root locale so the result does not depend on the machine's language; under Turkish
// rules "i" would become a dotted capital. The text can grow, as "ß" becomes "SS".
std::string upper_text(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// One run of changed words. start and end are a half-open range in A, the trimmed old words, and
// start == end means a pure insertion before that word.
struct Hunk {
  std::size_t start = 0, end = 0;
  std::vector<std::string> new_words;
  Classified cls;
  int outcome = kApply;
};

}  // namespace

// ---- the transcript view

std::size_t EditTranscript::word_count() const {
  // The last segment's offset plus its own words gives the total, so word_offsets must have one
  // entry per segment.
  return segments.empty() ? 0 : word_offsets.back() + segments.back().words.size();
}

std::optional<std::size_t> EditTranscript::segment_of(std::size_t global) const {
  if (word_offsets.empty()) return std::nullopt;
  // Finds the last segment that starts at or before the word. Segments of 3, 0 and 2 words have
  // offsets 0, 3, 3: word 3 lands on the third segment, while word 5 fails the size check below
  // and gives nothing.
  auto it = std::upper_bound(word_offsets.begin(), word_offsets.end(), global);
  if (it == word_offsets.begin()) return std::nullopt;
  // Among equal offsets (empty segments) the last one holds the word, if any does.
  const std::size_t index = static_cast<std::size_t>(it - word_offsets.begin()) - 1;
  if (global < word_offsets[index] + segments[index].words.size()) return index;
  return std::nullopt;
}

// The pointer leads into this transcript's own storage and ends with it. A number past the last
// word gives null.
const EditWord* EditTranscript::word_at(std::size_t global) const {
  const auto s = segment_of(global);
  if (!s) return nullptr;
  return &segments[*s].words[global - word_offsets[*s]];
}

EditTranscript build_edit_transcript(const std::vector<EditSegmentInput>& segments, std::string language, bool parakeet) {
  EditTranscript t;
  t.language = std::move(language);
  t.parakeet = parakeet;
  // With parakeet a word counts as uncertain at a higher confidence: 0.7 is below 0.9 but not
  // below 0.6.
  const double threshold = parakeet ? 0.9 : 0.6;
  std::size_t running = 0;
  t.segments.reserve(segments.size());
  t.word_offsets.reserve(segments.size());
  for (const auto& in : segments) {
    EditSegment s;
    s.id = in.id;
    s.speaker = in.speaker;
    s.text = in.text;
    s.start = in.start;
    s.end = in.end;
    s.words = split_edit_words(in.text, in.words_json, in.start, in.end);
    // Runs parallel to words, one flag each, because plan_edit_batch reads both by the same index.
    // A word without a confidence, or with nothing left after normalising, is not flagged.
    s.uncertain.reserve(s.words.size());
    for (const auto& w : s.words)
      s.uncertain.push_back(w.confidence && *w.confidence < threshold && !normalize_for_match(w.text, t.language).empty());
    // Pushed before the count grows, so it is the global number of the segment's first word. An
    // empty segment shares its offset with the next one.
    t.word_offsets.push_back(running);
    running += s.words.size();
    t.segments.push_back(std::move(s));
  }
  return t;
}

// ---- labels

std::string_view edit_class_label(EditClass c) {
  // Indexed by the enum's value, so the entries must stay in enum order. A new EditClass needs an
  // entry here and in the descriptions, and a higher bound in edit_class_from_label.
  static constexpr std::string_view k[] = {"format", "glossary", "sub_low", "sub_high", "insertion", "deletion"};
  return k[static_cast<int>(c)];
}
std::string_view edit_class_description(EditClass c) {
  static constexpr std::string_view k[] = {"punctuation, capitals or spelling", "vocabulary term", "uncertain word replaced",
                                           "word replaced", "adds words", "removes words"};
  return k[static_cast<int>(c)];
}
std::string_view review_reason_label(Reason r) {
  // Same rule as for the classes: entries follow the order of Reason, and the loop bound in
  // reason_from_label must match their number.
  static constexpr std::string_view k[] = {"verbatim", "insertion", "deletion", "format",
                                           "number", "audio_old", "audio_neither", "audio_unavailable"};
  return k[static_cast<int>(r)];
}
std::string_view review_reason_description(Reason r) {
  static constexpr std::string_view k[] = {"the Verbatim profile reviews every change",
                                           "adds words",
                                           "removes words",
                                           "changes punctuation, capitals or spelling, which waits for review",
                                           "changes a number",
                                           "the audio check heard the original words",
                                           "the audio check heard neither version",
                                           "the audio check could not run"};
  return k[static_cast<int>(r)];
}
// The inverse of review_reason_label, compared exactly; an unknown label gives nullopt.
std::optional<Reason> reason_from_label(std::string_view label) {
  for (int i = 0; i < 8; ++i)
    if (review_reason_label(static_cast<Reason>(i)) == label) return static_cast<Reason>(i);
  return std::nullopt;
}
std::optional<EditClass> edit_class_from_label(std::string_view label) {
  for (int i = 0; i < 6; ++i)
    if (edit_class_label(static_cast<EditClass>(i)) == label) return static_cast<EditClass>(i);
  return std::nullopt;
}

// ---- classification

std::string word_match_key(std::string_view word, std::string_view language) {
  // The key is the normalised word, with several tokens joined by spaces. If normalising leaves
  // nothing, the lowercased word characters are used in angle brackets, so such a word can still
  // be told from others. A word of punctuation alone has an empty key.
  const Tokens tokens = normalize_for_match(word, language);
  if (!tokens.empty()) return join_space(tokens);
  const std::string lower = util::to_lower(word);
  std::string kept;
  std::string_view rest = lower;
  while (!rest.empty()) {
    const auto d = ut::first_code_point(rest);
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    if (is_word_char(d.cp)) kept.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  if (kept.empty()) return {};
  return "<" + kept + ">";
}

// Splits each key at its spaces, so a word that normalises to two tokens counts as two and one
// with an empty key adds nothing. Two spellings that differ in where words break can therefore
// compare equal.
Tokens key_tokens(const std::vector<std::string>& words, std::string_view language) {
  Tokens out;
  for (const auto& w : words) {
    const std::string key = word_match_key(w, language);
    std::size_t at = 0;
    while (at < key.size()) {
      const auto space = key.find(' ', at);
      const std::size_t end = space == std::string::npos ? key.size() : space;
      if (end > at) out.push_back(key.substr(at, end - at));
      at = end + 1;
    }
  }
  return out;
}

// Has no bracketed fallback, unlike key_tokens: words that normalise to nothing are dropped. The
// list pointers must not be null.
Tokens context_tokens(const std::vector<const std::vector<std::string>*>& lists, std::string_view language) {
  Tokens out;
  for (const auto* list : lists)
    for (const auto& w : *list)
      for (auto& t : normalize_for_match(w, language)) out.push_back(std::move(t));
  return out;
}

std::size_t count_term_occurrences(const Tokens& tokens, const std::vector<Tokens>& terms) {
  std::size_t count = 0;
  for (const auto& term : terms) {
    // An empty term would match at every position and inflate the count. Overlapping matches do
    // count: the term [a, a] occurs twice in [a, a, a].
    if (term.empty() || term.size() > tokens.size()) continue;
    for (std::size_t p = 0; p + term.size() <= tokens.size(); ++p)
      if (std::equal(term.begin(), term.end(), tokens.begin() + static_cast<std::ptrdiff_t>(p))) ++count;
  }
  return count;
}

// Drops spaces as well as punctuation, so "e-mail" and "e mail" both become "email".
std::string alphanumeric_only(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto d = ut::first_code_point(text);
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    if (ut::is_alphanumeric(d.cp)) out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

// The tests run from narrow to broad: equal keys, then a gained vocabulary term, then pure removal
// or addition, and last a replacement. The order matters, since a replacement that adds a
// vocabulary term must come out as glossary and not as sub_high.
Classified classify_change(const std::vector<std::string>& old_words, const std::vector<std::string>& new_words,
                           const std::vector<std::string>& before, const std::vector<std::string>& after,
                           const std::vector<bool>& uncertain, const std::vector<std::string>& vocabulary,
                           std::string_view language) {
  const Tokens ko = key_tokens(old_words, language);
  const Tokens kn = key_tokens(new_words, language);
  if (ko == kn) {
    const std::string jo = join_space(old_words), jn = join_space(new_words);
    // Numbers are tested first, because Verbatim refuses capitals and punctuation outright, while
    // a change that touches a number has to reach review.
    if (has_numeric(jo) || has_numeric(jn)) return {EditClass::format, FormatKind::number};
    const std::string ao = alphanumeric_only(jo), an = alphanumeric_only(jn);
    // For words with equal keys, "Hello," to "Hello" is punctuation, since the letters are
    // identical, and "hello" to "Hello" is capitals. Letters that differ beyond case make it
    // spelling.
    if (util::to_lower(ao) == util::to_lower(an))
      return {EditClass::format, ao == an ? FormatKind::punctuation : FormatKind::capitals};
    return {EditClass::format, FormatKind::spelling};
  }
  if (!vocabulary.empty()) {
    std::vector<Tokens> terms;
    for (const auto& v : vocabulary)
      if (auto t = normalize_for_match(v, language); !t.empty()) terms.push_back(std::move(t));
    if (!terms.empty()) {
      // Both sides are counted with their neighbours, so a two-word term is found when one word
      // stands before the hunk and the other is new. A term present in both versions does not
      // count as a gain.
      const Tokens to = context_tokens({&before, &old_words, &after}, language);
      const Tokens tn = context_tokens({&before, &new_words, &after}, language);
      if (count_term_occurrences(tn, terms) > count_term_occurrences(to, terms)) return {EditClass::glossary, {}};
    }
  }
  std::size_t subs = 0, ins = 0, dels = 0;
  for (const auto& step : align_words(ko, kn)) {
    // A pair of equal tokens adds zero, so subs counts just the pairs that differ.
    if (step.first && step.second) subs += ko[*step.first] != kn[*step.second];
    else if (step.second) ++ins;
    else ++dels;
  }
  // The keys differ here, so at least one counter is above zero. Additions mixed with removals fit
  // neither test and are treated as a replacement.
  if (subs == 0 && ins == 0) return {EditClass::deletion, {}};
  if (subs == 0 && dels == 0) return {EditClass::insertion, {}};
  std::size_t content = 0;
  // Stays true when each old word with a normalised form is flagged uncertain; a missing flag
  // counts as certain. The content > 0 test below stops old words without any such form from
  // passing as uncertain.
  bool all_uncertain = true;
  for (std::size_t i = 0; i < old_words.size(); ++i) {
    if (normalize_for_match(old_words[i], language).empty()) continue;
    ++content;
    if (i >= uncertain.size() || !uncertain[i]) all_uncertain = false;
  }
  return {content > 0 && all_uncertain ? EditClass::sub_low : EditClass::sub_high, {}};
}

// Returns kApply, kRefuse or a Reason cast to int. plan_edit_batch takes values below kApply for
// review reasons, so the constants have to keep that order.
int gate_change(EditClass cls, std::optional<FormatKind> kind, settings::EditProfile profile) {
  if (profile == settings::EditProfile::verbatim) {
    // Only these two kinds are refused. Under Verbatim, a format change of spelling or of a number
    // goes to review like the other classes.
    if (cls == EditClass::format && (kind == FormatKind::capitals || kind == FormatKind::punctuation)) return kRefuse;
    return static_cast<int>(Reason::verbatim);
  }
  switch (cls) {
    case EditClass::format: return static_cast<int>(Reason::format);
    case EditClass::insertion: return static_cast<int>(Reason::insertion);
    case EditClass::deletion: return static_cast<int>(Reason::deletion);
    // Reached by glossary, sub_low and sub_high. A number changed this way is held back later, by
    // the decision in plan_edit_batch.
    default: return kApply;
  }
}

// Keeps tokens with an ASCII digit and the number words of the language; without a table for the
// language, digits alone count. The order is kept, so two numbers that trade places compare as a
// change.
Tokens number_tokens(const std::vector<std::string>& words, std::string_view language) {
  const auto& tables = number_word_tables();
  const auto set = tables.find(std::string(language));
  Tokens out;
  for (const auto& w : words)
    for (auto& t : normalize_for_match(w, language)) {
      const bool digit = std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digit || (set != tables.end() && set->second.contains(t))) out.push_back(std::move(t));
    }
  return out;
}

// ---- planning

TrimmedEnds trim_common_ends(const std::vector<std::string>& old_words, const std::vector<std::string>& new_words) {
  // Bounds both scans. The suffix scan may use only what the prefix left over, so a word is not
  // trimmed twice: old [a, a] and new [a] give k = 1, l = 0.
  const std::size_t shorter = std::min(old_words.size(), new_words.size());
  std::size_t k = 0;
  while (k < shorter && old_words[k] == new_words[k]) ++k;
  std::size_t l = 0;
  while (l < shorter - k && old_words[old_words.size() - 1 - l] == new_words[new_words.size() - 1 - l]) ++l;
  // All old words were trimmed, so the edit only adds words, and one old word is given back to
  // hold its place. Old [a, b] with new [a, x, b] has k = 1 and l = 1; l drops to 0, leaving [b],
  // offset 1 and [x, b]. old_words must not be empty, or k would wrap below zero.
  if (k + l == old_words.size()) {
    if (l > 0) --l;
    else --k;
  }
  return {slice(old_words, k, old_words.size() - l), k, slice(new_words, k, new_words.size() - l)};
}

EditPlan plan_edit_batch(const EditTranscript& t, const std::vector<std::string>& vocabulary,
                         settings::EditProfile profile, const std::vector<ProposedEdit>& edits) {
  EditPlan plan;
  // One flag per word of each segment. Edits are taken in the order given, so of two that overlap
  // the earlier one keeps the words.
  std::vector<std::vector<bool>> claims;
  claims.reserve(t.segments.size());
  for (const auto& s : t.segments) claims.emplace_back(s.words.size(), false);
  std::unordered_map<std::int64_t, std::size_t> segment_by_id;
  // Runs backwards so that, if an id occurs twice, the first segment with it is the one left in
  // the map.
  for (std::size_t i = t.segments.size(); i-- > 0;) segment_by_id[t.segments[i].id] = i;
  const std::size_t total = t.word_count();

  for (std::size_t e = 0; e < edits.size(); ++e) {
    // Refusals and planned edits both carry this number, which counts from 1 in the caller's list.
    const std::size_t number = e + 1;
    const auto& edit = edits[e];
    auto refuse = [&](std::string text) { plan.refusals.push_back({std::move(text), number}); };
    const std::vector<std::string> old_words = split_words(edit.old_text);
    const std::vector<std::string> new_words = split_words(edit.new_text);
    // Compared as words, so a difference in spacing alone is no change. Two empty texts also end
    // here, before the test for an empty `old`.
    if (old_words == new_words) {
      refuse("no change");
      continue;
    }
    if (old_words.empty()) {
      refuse("`old` is empty: to insert words, replace a neighbouring word with itself plus the new words");
      continue;
    }
    const auto found = segment_by_id.find(edit.segment_id);
    if (found == segment_by_id.end()) {
      refuse("no such segment in this transcript");
      continue;
    }
    const std::size_t si = found->second;
    const EditSegment& seg = t.segments[si];
    std::vector<std::string> texts;
    texts.reserve(seg.words.size());
    for (const auto& w : seg.words) texts.push_back(w.text);
    // w is just a hint for where to look in the segment, so a negative value is taken as 0 and not
    // refused.
    const std::size_t hint = edit.w < 0 ? 0 : static_cast<std::size_t>(edit.w);
    const auto located = locate_words_near(texts, old_words, hint, t.language);
    if (!located) {
      refuse("`old` is not in that segment");
      continue;
    }
    const std::size_t pos = *located;
    auto& claim = claims[si];
    if (std::any_of(claim.begin() + static_cast<std::ptrdiff_t>(pos),
                    claim.begin() + static_cast<std::ptrdiff_t>(pos + old_words.size()), [](bool b) { return b; })) {
      refuse("overlaps an earlier edit");
      continue;
    }
    // The words stay claimed even if this edit is refused further down, so a later edit on them is
    // reported as overlapping.
    std::fill(claim.begin() + static_cast<std::ptrdiff_t>(pos),
              claim.begin() + static_cast<std::ptrdiff_t>(pos + old_words.size()), true);
    // From here on the transcript's own words are used and not the caller's `old`. That is why the
    // no-change test is made a second time.
    const std::vector<std::string> stored = slice(texts, pos, pos + old_words.size());
    if (stored == new_words) {
      refuse("no change");
      continue;
    }
    auto [A, k, B] = trim_common_ends(stored, new_words);
    // Position within the segment of the first word of A. It must move along whenever A is trimmed
    // again.
    std::size_t word_start = pos + k;

    // Change hunks over the match keys.
    std::vector<std::string> ka, kb;
    for (const auto& w : A) ka.push_back(word_match_key(w, t.language));
    for (const auto& w : B) kb.push_back(word_match_key(w, t.language));
    std::vector<Hunk> hunks;
    std::optional<Hunk> open;
    // The first old word that the alignment has not yet passed, which is where a hunk opened by an
    // insertion starts.
    std::size_t next = 0;
    auto close = [&] {
      if (open) hunks.push_back(std::move(*open));
      open.reset();
    };
    for (const auto& step : align_words(ka, kb)) {
      // Equal keys end the open hunk. If the spelling still differs, the pair becomes a hunk of
      // its own, so a changed comma is judged apart from a replaced word beside it.
      if (step.first && step.second && ka[*step.first] == kb[*step.second]) {
        close();
        if (A[*step.first] != B[*step.second]) hunks.push_back({*step.first, *step.first + 1, {B[*step.second]}, {}, kApply});
        next = *step.first + 1;
      } else if (step.first) {
        // Neighbouring changes grow the same hunk. With A [cat, sat, down] and B [dog, sat, up],
        // the unchanged "sat" separates two hunks, [0, 1) with "dog" and [2, 3) with "up".
        if (!open) open = Hunk{next, next, {}, {}, kApply};
        open->end = *step.first + 1;
        if (step.second) open->new_words.push_back(B[*step.second]);
        next = *step.first + 1;
      } else {
        // An added word leaves end as it is, so a hunk made of additions alone keeps an empty old
        // range.
        if (!open) open = Hunk{next, next, {}, {}, kApply};
        open->new_words.push_back(B[*step.second]);
      }
    }
    close();

    // The global number of A's first word, taken before the second trim below can shift
    // word_start.
    const std::size_t base = t.word_offsets[si] + word_start;
    for (auto& h : hunks) {
      const std::size_t g = base + h.start, g_end = base + h.end;
      // The range is clamped at both ends of the transcript and may reach into neighbouring
      // segments. With g = 3 it covers words 0 to 2.
      const auto before = transcript_words_in_range(t, g >= kContextWords ? g - kContextWords : 0, g);
      const auto after = transcript_words_in_range(t, g_end, std::min(total, g_end + kContextWords));
      std::vector<bool> flags;
      for (std::size_t i = word_start + h.start; i < word_start + h.end; ++i) flags.push_back(seg.uncertain[i]);
      h.cls = classify_change(slice(A, h.start, h.end), h.new_words, before, after, flags, vocabulary, t.language);
      h.outcome = gate_change(h.cls.cls, h.cls.kind, profile);
    }

    if (std::any_of(hunks.begin(), hunks.end(), [](const Hunk& h) { return h.outcome == kRefuse; })) {
      // R is A with just the permitted hunks applied. Under Verbatim, [hello, cat] to [Hello, dog]
      // gives R = [hello, dog], since the capital is refused and the replaced word is not.
      std::vector<std::string> R;
      std::size_t at = 0;
      for (const auto& h : hunks) {
        if (h.outcome == kRefuse) continue;
        for (; at < h.start; ++at) R.push_back(A[at]);
        for (const auto& w : h.new_words) R.push_back(w);
        at = h.end;
      }
      for (; at < A.size(); ++at) R.push_back(A[at]);
      // Nothing but refused changes remained, so the whole edit is refused.
      if (R == A) {
        refuse("only punctuation or capitals, which Verbatim keeps as transcribed");
        continue;
      }
      // Words whose change was refused are now equal at the ends and must go. In the example A
      // becomes [cat], B becomes [dog] and word_start moves on by one.
      auto [A2, k2, B2] = trim_common_ends(A, R);
      A = std::move(A2);
      B = std::move(B2);
      word_start += k2;
    }
    // Points into hunks, which must not grow or be reordered from here on. After the second trim
    // the hunks' start and end no longer index A, so only their class, outcome and new words may
    // be used.
    std::vector<const Hunk*> kept;
    for (const auto& h : hunks)
      if (h.outcome != kRefuse) kept.push_back(&h);

    PlannedEdit p;
    p.number = number;
    p.segment_index = si;
    p.segment_id = seg.id;
    p.word_start = word_start;
    // Compares the numbers over the whole edit, so it also catches a change that no single hunk
    // reports as one.
    p.changes_number = number_tokens(A, t.language) != number_tokens(B, t.language);
    p.moved = pos != hint;
    auto has_review = [&](int reason) {
      return std::any_of(kept.begin(), kept.end(), [&](const Hunk* h) { return h->outcome == reason; });
    };
    // The strongest reason wins: insertion, then deletion, then a changed number, then the first
    // hunk that needs review. Under Verbatim hunks carry the verbatim reason, so the result is
    // number or verbatim.
    if (has_review(static_cast<int>(Reason::insertion))) p.decision = static_cast<int>(Reason::insertion);
    else if (has_review(static_cast<int>(Reason::deletion))) p.decision = static_cast<int>(Reason::deletion);
    else if (p.changes_number) p.decision = static_cast<int>(Reason::number);
    else {
      p.decision = kApply;
      for (const Hunk* h : kept)
        if (h->outcome < kApply) {
          p.decision = h->outcome;
          break;
        }
    }
    // The hunk whose class stands for the whole edit: one that gave the decision, else the first
    // under review, else the first kept. gate_change does not return the number reason, so a
    // number decision takes one of the later choices.
    const Hunk* rep = nullptr;
    if (p.decision < kApply)
      for (const Hunk* h : kept)
        if (h->outcome == p.decision) {
          rep = h;
          break;
        }
    if (!rep)
      for (const Hunk* h : kept)
        if (h->outcome < kApply) {
          rep = h;
          break;
        }
    if (!rep && !kept.empty()) rep = kept.front();
    p.cls = rep ? rep->cls.cls : EditClass::sub_high;
    // A single hunk narrows the focus to its own new words. For an insertion kept as [b] to [x,
    // b], that is just "x" and not the word holding its place.
    p.focus_words = kept.size() == 1 && !kept.front()->new_words.empty() ? kept.front()->new_words : B;
    p.old_words = std::move(A);
    p.new_words = std::move(B);
    plan.planned.push_back(std::move(p));
  }
  return plan;
}

// ---- audio checks

std::vector<std::string> transcript_words_in_range(const EditTranscript& t, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t g = from; g < to; ++g)
    if (const auto* w = t.word_at(g)) out.push_back(w->text);
  return out;
}

// Equal tokens cancel one for one, and the rest keep the order of the first list: [a, a, b]
// without [a] gives [a, b].
Tokens token_multiset_difference(const Tokens& first, const Tokens& second) {
  std::unordered_map<std::string, std::size_t> counts;
  for (const auto& t : second) ++counts[t];
  Tokens out;
  for (const auto& t : first) {
    auto it = counts.find(t);
    if (it != counts.end() && it->second > 0) --it->second;
    else out.push_back(t);
  }
  return out;
}

// Splits at Unicode white space and normalises each piece by itself, as context_tokens does with
// words, so running text and word lists give tokens that can be compared.
Tokens text_tokens(std::string_view text, std::string_view language) {
  Tokens out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    for (auto& t : normalize_for_match(piece, language)) out.push_back(std::move(t));
    piece.clear();
  };
  while (!text.empty()) {
    const auto d = ut::first_code_point(text);
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    if (ut::is_white_space(d.cp)) flush();
    else piece.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  // The last word usually has no white space after it and would be lost without this.
  flush();
  return out;
}

// The edit must come from a plan over this same transcript, since segment_index and word_start are
// used as indexes without a check.
AudioCheck build_audio_check(const EditTranscript& t, const PlannedEdit& edit) {
  AudioCheck c;
  const std::size_t g = t.word_offsets[edit.segment_index] + edit.word_start;
  const std::size_t n = edit.old_words.size();
  const EditWord* first = t.word_at(g);
  // An unknown (NaN) start opens the window at zero, and a start nearer to zero than the padding
  // is clamped there.
  c.start = first && !std::isnan(first->start) ? std::max(0.0, first->start - kWindowPad) : 0.0;
  const EditWord* last = n > 0 ? t.word_at(g + n - 1) : nullptr;
  c.end = last ? last->end + kWindowPad : kWindowPad;

  // Takes in earlier words that the window at least partly covers. For an edit from 10.0 to 10.4
  // the window is 8.0 to 12.4, so a word ending at 8.1 belongs to it and one ending at 8.0 stops
  // the walk.
  std::size_t from = g;
  while (from > 0) {
    const EditWord* w = t.word_at(from - 1);
    if (!w || std::isnan(w->end) || !(w->end > c.start)) break;
    --from;
  }
  const std::size_t total = t.word_count();
  std::size_t to = g + n;
  while (to < total) {
    const EditWord* w = t.word_at(to);
    // Written as a negated comparison so that a NaN start, which compares false, also ends the
    // walk.
    if (!w || !(w->start < c.end)) break;
    ++to;
  }
  const auto before = transcript_words_in_range(t, from, g);
  const auto after = transcript_words_in_range(t, g + n, to);
  // Both readings share the same neighbours, so they differ just by the edit.
  c.old_reading = context_tokens({&before, &edit.old_words, &after}, t.language);
  c.new_reading = context_tokens({&before, &edit.new_words, &after}, t.language);
  const Tokens old_tokens = context_tokens({&edit.old_words}, t.language);
  const Tokens new_tokens = context_tokens({&edit.new_words}, t.language);
  // Tokens on both sides cancel out, leaving what would be heard in one version alone. For a pure
  // removal new_only is empty.
  c.new_only = token_multiset_difference(new_tokens, old_tokens);
  c.old_only = token_multiset_difference(old_tokens, new_tokens);

  // The focus words without the marks around them: characters that are not word characters go from
  // both ends, those inside stay, and a word with nothing left is dropped.
  std::vector<std::string> trimmed;
  for (const auto& w : edit.focus_words) {
    std::string_view s = w;
    while (!s.empty() && !is_word_char(ut::first_code_point(s).cp)) s.remove_prefix(std::max<std::size_t>(ut::first_code_point(s).len, 1));
    while (!s.empty() && !is_word_char(ut::last_code_point(s))) {
      // Steps back over UTF-8 continuation bytes to the start of the last character, so a
      // multi-byte mark is removed whole.
      std::size_t back = s.size() - 1;
      while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
      s = s.substr(0, back);
    }
    if (!s.empty()) trimmed.emplace_back(s);
  }
  const std::string T = join_space(trimmed);
  // Without focus words, as in a pure removal, there are no spellings to offer.
  if (!T.empty()) {
    c.spelling_variants.push_back(T);
    const auto d = ut::first_code_point(T);
    const std::string head(T.substr(0, d.len)), tail(T.substr(d.len));
    // Just the first character changes case. "Anna" gives "Anna" and "anna", and "anna" gives
    // "anna" and "Anna"; the comparisons keep a form from being listed twice, as with a leading
    // digit.
    const std::string L = util::to_lower(head) + tail;
    if (L != T) c.spelling_variants.push_back(L);
    const std::string U = upper_text(head) + tail;
    if (std::find(c.spelling_variants.begin(), c.spelling_variants.end(), U) == c.spelling_variants.end())
      c.spelling_variants.push_back(U);
  }
  return c;
}

}  // namespace talvora_offline_lib::assistant
