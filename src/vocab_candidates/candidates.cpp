/*
 * Finds likely names, acronyms and unusual words in a set of texts and ranks them. Each text gets
 * a language, has its ligatures spelled out and is cut into tokens. One pass over those tokens
 * fills the text's Context with the spellings seen, and it must finish before find_in_text, which
 * judges capitals by them. Hits from all texts gather in one Table, where spellings that differ
 * only in case share an entry. At the end lone names fold into longer ones, and the entries are
 * scored, sorted and cut to kMaxCandidates.
 */
#include "vocab_candidates/candidates.hpp"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "util/text.hpp"
#include "util/unicode.hpp"
#include "vocab_candidates/word_lists.hpp"
#include "vocabulary/language.hpp"

namespace talvora_offline_lib::vocab_candidates {
namespace {

namespace text = util::text;

// A smaller rank is a more frequent word. Up to kCommonRank a word is too ordinary to propose by
// itself; up to kVeryCommonRank a capital at a sentence start is put down to its position.
constexpr std::uint32_t kCommonRank = 20'000;
constexpr std::uint32_t kVeryCommonRank = 300;

enum class Shape { lowercase, capitalised, short_upper, mixed_case, long_upper };

struct Token {
  std::string text;
  std::string lower;
  // The first word of a line, or one after a piece that ended in a sentence mark or held no letter
  // or digit.
  bool sentence_start = false;
  // No punctuation trimmed from either word stands between this token and the one before it on the
  // same line. Only attached tokens can join into one name.
  bool attached = false;
  Shape shape = Shape::lowercase;
};

// A full stop after one of these does not end the sentence. The entries are lower case, as lookups
// use lower_of.
constexpr std::array<std::string_view, 16> kAbbreviations{"dr", "mr",  "ms",  "mw",   "ir",   "st",   "sr",   "jr",
                                                         "drs", "mrs", "dhr", "ing", "mme", "mevr", "prof", "mlle"};
constexpr std::array<std::string_view, 16> kParticles{"van", "der", "den", "ter", "ten", "von", "del", "dos",
                                                     "de",  "te",  "zu",  "du",  "la",  "le",  "di",  "da"};
constexpr std::array<std::string_view, 9> kElisions{"c", "d", "j", "l", "m", "n", "s", "t", "qu"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= U'a' && c <= U'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}
bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

// The Unicode lower-case form, with a short way for plain ASCII (most words of most texts).
std::string lower_of(std::string_view w) {
  if (std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(w);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return util::to_lower(w);
}

// Decodes the text into code points with their byte offsets (ill-formed bytes as U+FFFD, one byte).
struct Cp {
  char32_t cp;
  std::size_t at;
  std::size_t len;
};
std::vector<Cp> code_points(std::string_view s) {
  std::vector<Cp> out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (at < s.size()) {
    const auto d = text::first_code_point(s.substr(at));
    // A length of 0 marks bytes that do not decode; stepping over one byte keeps the loop moving.
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    out.push_back({d.len ? d.cp : U'\uFFFD', at, len});
    at += len;
  }
  return out;
}

// Runs before tokenizing, so that a word set with a ligature matches the word lists and its plain
// spelling elsewhere. Bytes that do not decode are copied unchanged.
std::string spell_out_ligatures(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (at < s.size()) {
    const auto d = text::first_code_point(s.substr(at));
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    switch (d.len ? d.cp : 0) {
      case U'\uFB00': out += "ff"; break;
      case U'\uFB01': out += "fi"; break;
      case U'\uFB02': out += "fl"; break;
      case U'\uFB03': out += "ffi"; break;
      case U'\uFB04': out += "ffl"; break;
      case U'\uFB05':
      case U'\uFB06': out += "st"; break;
      default: out.append(s.substr(at, len));
    }
    at += len;
  }
  return out;
}

// The shape of a word, or none when the word is dropped.
std::optional<Shape> shape_of(std::string_view w) {
  const auto cps = code_points(w);
  std::size_t letters = 0;
  bool digit = false, any_lower = false, any_upper = false, inner_upper = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i].cp;
    if (text::is_alphabetic(c)) ++letters;
    if (c >= U'0' && c <= U'9') digit = true;
    if (is_lowercase(c)) any_lower = true;
    if (is_uppercase(c)) {
      any_upper = true;
      if (i > 0) {
        const char32_t before = cps[i - 1].cp;
        // A capital after an apostrophe or hyphen starts a new part and is not an inner one:
        // "Jean-Pierre" stays capitalised, "McDonald" is mixed case.
        if (before != U'\'' && before != U'\u2019' && before != U'-') inner_upper = true;
      }
    }
  }
  if (letters < 2) return std::nullopt;
  // "NATO" with 4 letters is short_upper and can be an acronym; from 7 letters on, capitals are
  // taken as emphasis. A word in a script without case lands here too.
  if (!any_lower) return letters < 7 ? Shape::short_upper : Shape::long_upper;
  if (inner_upper) return Shape::mixed_case;
  if (!any_upper) {
    // A digit is tolerated only beside four or more letters: "covid19" is kept, "mp3" dropped.
    if (letters >= 4) return Shape::lowercase;
    if (digit) return std::nullopt;
    return Shape::lowercase;
  }
  const char32_t first = cps.front().cp;
  if (first >= U'A' && first <= U'Z') return digit ? std::nullopt : std::optional(Shape::capitalised);
  // Reached when the only capitals follow a hyphen or apostrophe, as in "e-Mail", whose first
  // letter is small.
  if (first < U'\u00C0') return Shape::mixed_case;
  if (is_uppercase(first)) return digit ? std::nullopt : std::optional(Shape::capitalised);
  return Shape::mixed_case;
}

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Splits each line at white space, trims every piece to its outermost letters or digits and keeps
// what shape_of accepts. A piece that is dropped still counts: it clears `clean`, so the words on
// either side of it cannot join into one name.
std::vector<Token> tokenize(std::string_view input) {
  std::vector<Token> tokens;
  // Lives outside the line loop, so a word broken by a hyphen at a line's end also loses its
  // second half on the next line.
  bool skip = false;
  std::size_t line_start = 0;
  while (line_start < input.size()) {
    const auto nl = input.find('\n', line_start);
    std::string_view line = input.substr(line_start, nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
    line_start = nl == std::string_view::npos ? input.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Every line starts as a new sentence with nothing to attach to, so no name runs over a line
    // break.
    bool sentence = true;
    bool clean = false;
    const auto cps = code_points(line);
    std::size_t i = 0;
    while (i < cps.size()) {
      if (text::is_white_space(cps[i].cp)) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < cps.size() && !text::is_white_space(cps[j].cp)) ++j;
      // The piece is cps[i, j).
      const std::size_t piece_begin = cps[i].at;
      const std::size_t piece_end = cps[j - 1].at + cps[j - 1].len;
      const std::size_t first = i, last_excl = j;
      i = j;

      if (skip) {
        skip = false;
        clean = false;
        continue;
      }
      std::size_t a = first;
      while (a < last_excl && !text::is_alphanumeric(cps[a].cp)) ++a;
      // A piece of punctuation alone, such as a dash or bullet, makes the next word a sentence
      // start.
      if (a == last_excl) {
        sentence = true;
        clean = false;
        continue;
      }
      std::size_t b = last_excl - 1;
      while (!text::is_alphanumeric(cps[b].cp)) --b;
      const std::size_t w_begin = cps[a].at, w_end = cps[b].at + cps[b].len;
      std::string_view w = line.substr(w_begin, w_end - w_begin);
      const std::string_view lead = line.substr(piece_begin, w_begin - piece_begin);
      const std::string_view trail = line.substr(w_end, piece_end - w_end);

      const bool ends_sentence = has_any(trail, ".!?:;");
      // "Dr. Jansen" gives no token for "Dr", and "Jansen" then counts as mid-sentence, where its
      // capital is evidence of a name. The size test spares lower-casing long words.
      if (ends_sentence && trail.front() == '.' && w.size() <= 8 && in(kAbbreviations, lower_of(w))) {
        sentence = false;
        clean = false;
        continue;
      }
      const bool at_start = sentence;
      // Updated before the checks below can drop the word, so a dropped word still ends its
      // sentence. The word's own position was saved in at_start first.
      sentence = ends_sentence;
      if (trail == "-") {
        skip = true;
        clean = false;
        continue;
      }
      // Such marks inside a word suggest a path, file name, e-mail address or number; "and/or"
      // goes as well.
      if (has_any(w, "+./=@\\_")) {
        clean = false;
        continue;
      }
      // Elision: l'Europe -> Europe.
      std::size_t apos = w.find('\'');
      std::size_t apos_len = 1;
      // The first apostrophe of either kind counts. npos is the largest value, so the comparison
      // also holds when there is no straight one; the curly one takes 3 bytes in UTF-8.
      if (const auto curly = w.find("\u2019"); curly != std::string_view::npos && curly < apos) {
        apos = curly;
        apos_len = 3;
      }
      if (apos != std::string_view::npos) {
        const std::string_view after = w.substr(apos + apos_len);
        // "d'Artagnan" becomes "Artagnan", while "O'Brien" stays whole because "o" is not in the
        // list.
        if (apos <= 4 && in(kElisions, lower_of(w.substr(0, apos))) && code_points(after).size() >= 2) w = after;
      }
      // Possessive.
      if (w.size() >= 4 && w.ends_with("'s")) w.remove_suffix(2);
      // The curly form is 4 bytes, and the minimum of 6 leaves at least 2 bytes of the word.
      if (w.size() >= 6 && w.ends_with("\u2019s")) w.remove_suffix(4);

      const auto shape = shape_of(w);
      if (!shape) {
        clean = false;
        continue;
      }
      Token t;
      t.text = std::string(w);
      t.lower = lower_of(w);
      t.sentence_start = at_start;
      t.attached = lead.empty() && clean;
      t.shape = *shape;
      tokens.push_back(std::move(t));
      clean = trail.empty();
    }
  }
  return tokens;
}

// What is known about one text; it is built anew for each, so a spelling seen in one text does not
// affect another.
struct Context {
  const WordRanks* english = nullptr;
  const WordRanks* own = nullptr;  // the text's language list, when it has one
  bool is_german = false;
  std::unordered_set<std::string> lowercase_seen;
  std::unordered_set<std::string> capitalised_mid_sentence;

  // The better rank of the two lists wins, so an ordinary English word inside a text in another
  // language still counts as common.
  std::optional<std::uint32_t> exact_rank(std::string_view word) const {
    std::optional<std::uint32_t> best;
    for (const WordRanks* list : {own, english}) {
      if (!list) continue;
      if (auto it = list->find(word); it != list->end()) best = best ? std::min(*best, it->second) : it->second;
    }
    return best;
  }

  // Looks the word up whole, then by its parts at hyphens and apostrophes, where the rarest part
  // decides: parts ranked 100 and 400 give 400. One unknown part makes the whole word unknown.
  std::optional<std::uint32_t> frequency_rank(std::string_view word) const {
    std::string replaced;
    if (word.find("\u2019") != std::string_view::npos) {
      for (std::size_t i = 0; i < word.size();) {
        if (word.substr(i).starts_with("\u2019")) {
          replaced += '\'';
          i += 3;
        } else {
          replaced += word[i++];
        }
      }
      // `word` now views `replaced`, which is declared at the top so that it outlives the lookups
      // below.
      word = replaced;
    }
    const std::string_view w = word;
    if (auto r = exact_rank(w)) return r;
    if (w.find_first_of("-'") == std::string_view::npos) return std::nullopt;
    std::optional<std::uint32_t> worst;
    std::string_view rest = w;
    for (;;) {
      const auto cut = rest.find_first_of("-'");
      const std::string_view part = rest.substr(0, cut);
      if (!part.empty()) {
        const auto r = exact_rank(part);
        if (!r) return std::nullopt;
        worst = worst ? std::max(*worst, *r) : *r;
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    return worst;
  }

  // An acronym is looked up only whole, so hyphenated capitals do not become common through their
  // parts.
  std::optional<std::uint32_t> token_rank(const Token& t) const {
    return t.shape == Shape::short_upper ? exact_rank(t.lower) : frequency_rank(t.lower);
  }

  bool common(const Token& t) const {
    const auto r = token_rank(t);
    return r && *r <= kCommonRank;
  }

  // Decides whether a token may start or extend a name. Acronyms and mixed case always may, lower
  // case and long capitals never; a capitalised word depends on its position, the text's other
  // spellings and its rank.
  bool is_name_candidate(const Token& t) const {
    switch (t.shape) {
      case Shape::short_upper:
      case Shape::mixed_case: return true;
      case Shape::lowercase:
      case Shape::long_upper: return false;
      case Shape::capitalised: break;
    }
    // German capitalises all nouns, so a capital proves nothing there and only rarity decides.
    if (is_german) {
      const auto r = frequency_rank(t.lower);
      return !(r && *r <= kCommonRank);
    }
    if (!t.sentence_start) return true;
    // The order matters: a lower-case use anywhere in the text marks an ordinary word and
    // outweighs a capital in mid-sentence. With neither, rank 300 is refused and rank 301
    // accepted.
    if (lowercase_seen.contains(t.lower)) return false;
    if (capitalised_mid_sentence.contains(t.lower)) return true;
    const auto r = frequency_rank(t.lower);
    return !(r && *r <= kVeryCommonRank);
  }
};

bool is_particle(const Token& t) { return t.shape == Shape::lowercase && in(kParticles, t.lower); }

std::size_t alphabetic_count(std::string_view s) {
  std::size_t n = 0;
  for (const auto& c : code_points(s))
    if (text::is_alphabetic(c.cp)) ++n;
  return n;
}

struct SurfaceForm {
  std::string text;
  // Uses away from a sentence start, where the capitals are the writer's choice; these decide
  // which spelling is shown.
  std::uint32_t mid_sentence = 0;
  std::uint32_t total = 0;
};

struct Entry {
  // The lower-case form of each word in the term; two or more mark a multi-word name for weighting
  // and folding.
  std::vector<std::string> lowers;
  std::vector<SurfaceForm> surface_forms;
  std::size_t first_seen = 0;
  std::uint32_t count = 0;
  float rarity = 0.0f;
  CandidateKind kind = CandidateKind::name;
};

// Logarithmic scale: 0 up to rank 1000, about 0.5 at rank 5477, 1 from rank 30000 on and for a
// word in no list.
float rarity_of_rank(std::optional<std::uint32_t> rank) {
  if (!rank) return 1.0f;
  const float divisor = std::log(30000.0f) - std::log(1000.0f);
  const float r = (std::log(static_cast<float>(*rank)) - std::log(1000.0f)) / divisor;
  return std::clamp(r, 0.0f, 1.0f);
}

class Table {
 public:
  void record(const std::string& term, const std::vector<const Token*>& tokens, CandidateKind kind, const Context& ctx) {
    const std::string key = lower_of(term);
    auto [it, fresh] = entries_.try_emplace(key);
    Entry& e = it->second;
    if (fresh) {
      for (const Token* t : tokens) e.lowers.push_back(t->lower);
      // try_emplace has already added the entry, so the first one gets 0. Nothing is erased while
      // recording, so the numbers are unique.
      e.first_seen = entries_.size() - 1;
      e.kind = kind;
      // The rarest word sets the rarity of the whole term.
      for (const Token* t : tokens) e.rarity = std::max(e.rarity, rarity_of_rank(ctx.token_rank(*t)));
    } else if (kind != CandidateKind::word) {
      // A later sighting as name or acronym replaces the kind, but a plain word sighting never
      // lowers it.
      e.kind = kind;
    }
    ++e.count;
    const bool mid = !tokens.front()->sentence_start;
    auto form = std::find_if(e.surface_forms.begin(), e.surface_forms.end(),
                             [&](const SurfaceForm& f) { return f.text == term; });
    if (form == e.surface_forms.end()) {
      e.surface_forms.push_back({term, mid ? 1u : 0u, 1});
    } else {
      ++form->total;
      if (mid) ++form->mid_sentence;
    }
  }

  std::unordered_map<std::string, Entry>& entries() { return entries_; }

 private:
  std::unordered_map<std::string, Entry> entries_;
};

// Walks the tokens once, joining attached name candidates into groups and recording them. Tokens
// outside a group are recorded as words when they are rare, but only with a list for the text's
// language, since without one its ordinary words would look rare too.
void find_in_text(const std::vector<Token>& tokens, const Context& ctx, bool has_list, Table& table) {
  const std::size_t n = tokens.size();
  std::vector<char> candidate(n);
  for (std::size_t i = 0; i < n; ++i) candidate[i] = ctx.is_name_candidate(tokens[i]);

  std::size_t i = 0;
  while (i < n) {
    const Token& t = tokens[i];
    // The second case lets a capitalised particle open a name: "Van Everdingen" at a sentence
    // start, where "Van" itself may be too common to be a candidate.
    const bool starts =
        candidate[i] || (t.shape == Shape::capitalised && in(kParticles, t.lower) && i + 1 < n &&
                         tokens[i + 1].attached && !tokens[i + 1].sentence_start &&
                         tokens[i + 1].shape == Shape::capitalised && candidate[i + 1]);
    if (!starts) {
      if (has_list && alphabetic_count(t.lower) >= 4 && !is_particle(t) && !ctx.common(t)) {
        // Long capitals and sentence-start capitals are recorded in lower case, since their
        // capitals say nothing about the word.
        const std::string& term = t.shape == Shape::lowercase ? t.text : t.lower;
        table.record(term, {&t}, CandidateKind::word, ctx);
      }
      ++i;
      continue;
    }

    std::vector<std::size_t> group{i};
    for (std::size_t j = i + 1; j < n;) {
      if (!tokens[j].attached) break;
      if (candidate[j]) {
        group.push_back(j++);
        continue;
      }
      // One particle bridge: Wijnand van Everdingen.
      std::size_t k = j;
      while (k < n && tokens[k].attached && is_particle(tokens[k])) ++k;
      // The bridge needs exactly one name before the particles and one after: "Jan van der Berg"
      // joins, while "Anna Maria van Dam" gives "Anna Maria" and "Dam" separately. Either way the
      // group ends here.
      if (k > j && group.size() == 1 && k < n && tokens[k].attached && tokens[k].shape == Shape::capitalised &&
          candidate[k] && (k + 1 >= n || !tokens[k + 1].attached || !candidate[k + 1])) {
        for (std::size_t m = j; m <= k; ++m) group.push_back(m);
      }
      break;
    }
    i = group.back() + 1;

    std::vector<std::vector<std::size_t>> subgroups;
    const auto non_particles =
        std::count_if(group.begin(), group.end(), [&](std::size_t g) { return !is_particle(tokens[g]); });
    // Five or more candidates in a row look more like a heading than a name, so each is recorded
    // alone.
    if (non_particles > 4) {
      for (std::size_t g : group)
        if (!is_particle(tokens[g])) subgroups.push_back({g});
    } else {
      subgroups.push_back(group);
    }

    for (const auto& sub : subgroups) {
      // One uncommon member is enough to keep the whole group.
      if (std::all_of(sub.begin(), sub.end(), [&](std::size_t g) { return ctx.common(tokens[g]); })) continue;
      CandidateKind kind = CandidateKind::name;
      const Token& only = tokens[sub.front()];
      if (sub.size() == 1 && only.shape == Shape::short_upper) {
        kind = CandidateKind::acronym;
      } else if (sub.size() == 1 && only.shape == Shape::capitalised && only.sentence_start &&
                 !ctx.capitalised_mid_sentence.contains(only.lower)) {
        // A lone word capitalised only at sentence starts is weak evidence. It goes in as a plain
        // word, or not at all when there is no list to show that it is rare.
        if (!has_list) continue;
        kind = CandidateKind::word;
      }
      std::string term;
      std::vector<const Token*> members;
      for (std::size_t g : sub) {
        if (!term.empty()) term += ' ';
        term += tokens[g].text;
        members.push_back(&tokens[g]);
      }
      table.record(term, members, kind, ctx);
    }
  }
}

float weight_of(const Entry& e) {
  switch (e.kind) {
    case CandidateKind::name: return e.lowers.size() >= 2 ? 1.0f : 0.9f;
    case CandidateKind::acronym: return 1.0f;
    case CandidateKind::word: return 0.6f;
  }
  return 1.0f;
}

}  // namespace

std::string_view candidate_kind_text(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::name: return "name";
    case CandidateKind::acronym: return "acronym";
    case CandidateKind::word: return "word";
  }
  return "name";
}

VocabCandidates extract_vocab_candidates(const std::vector<std::string>& texts, std::optional<std::string_view> hint_in,
                                         const vocabulary::LanguageDetector& detector) {
  std::optional<std::string> hint;
  if (hint_in) {
    const auto trimmed = text::trim(*hint_in);
    if (!trimmed.empty()) hint = std::string(trimmed);
  }
  Table table;
  std::unordered_map<std::string, std::uint64_t> tally;
  const WordRanks* english = common_word_ranks("en");

  for (const std::string& raw : texts) {
    std::optional<std::string> language = detector.detect(raw);
    // The hint is only a fallback for a text whose language the detector cannot tell; a blank hint
    // was dropped above.
    if (!language) language = hint;
    const std::string cleaned = spell_out_ligatures(raw);
    const std::vector<Token> tokens = tokenize(cleaned);

    Context ctx;
    ctx.english = english;
    ctx.own = language ? common_word_ranks(*language) : nullptr;
    ctx.is_german = language == "de";
    // The whole text is read before judging, so a lower-case use on its last line still counts
    // against a capital on its first.
    for (const Token& t : tokens) {
      if (t.shape == Shape::lowercase) ctx.lowercase_seen.insert(t.lower);
      if (t.shape == Shape::capitalised && !t.sentence_start) ctx.capitalised_mid_sentence.insert(t.lower);
    }
    // Each text votes with its token count, and only for a language that has a word list.
    if (ctx.own) tally[*language] += tokens.size();
    find_in_text(tokens, ctx, ctx.own != nullptr, table);
  }

  VocabCandidates out;
  // On a tie the smaller code wins, so 120 tokens each of "en" and "nl" give "en" whatever the
  // map's order. The lookups hit keys already present, so they insert nothing during the loop.
  for (const auto& [code, count] : tally)
    if (!out.language || count > tally[*out.language] || (count == tally[*out.language] && code < *out.language))
      out.language = code;

  auto& entries = table.entries();
  // A lone surname folds into the full names that contain it.
  std::vector<std::string> folded;
  // "Everdingen" seen 3 times and "Wijnand van Everdingen" twice give the full name a count of 5.
  // A lone name adds its count to every longer name that holds it. Only multi-word entries gain,
  // so the order of the loop does not matter, and the erasing waits until both loops are done.
  for (const auto& [key, single] : entries) {
    if (single.kind != CandidateKind::name || single.lowers.size() != 1) continue;
    bool any = false;
    for (auto& [other_key, multi] : entries) {
      if (multi.lowers.size() < 2) continue;
      if (std::find(multi.lowers.begin(), multi.lowers.end(), key) == multi.lowers.end()) continue;
      multi.count += single.count;
      any = true;
    }
    if (any) folded.push_back(key);
  }
  for (const auto& key : folded) entries.erase(key);

  struct Scored {
    // Points into the table, which must not change from here on.
    const Entry* entry;
    float score;
  };
  std::vector<Scored> scored;
  scored.reserve(entries.size());
  for (const auto& [key, e] : entries) {
    // A count is at least 1, so the logarithm is never negative. With full rarity, a one-word name
    // seen once scores 0.9 and a plain word 0.6, but the word seen 3 times reaches about 1.26.
    const float score = (e.rarity * 0.5f + 0.5f) * weight_of(e) * (std::log(static_cast<float>(e.count)) + 1.0f);
    scored.push_back({&e, score});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.entry->count != b.entry->count) return a.entry->count > b.entry->count;
    // first_seen is unique, so the order is fully settled and does not depend on the hash map.
    return a.entry->first_seen < b.entry->first_seen;
  });
  if (scored.size() > kMaxCandidates) scored.resize(kMaxCandidates);

  for (const Scored& s : scored) {
    // record adds a spelling with every new entry, so front() exists. The spelling used most in
    // mid-sentence wins, then the most used overall, then the earliest.
    const SurfaceForm* best = &s.entry->surface_forms.front();
    for (const SurfaceForm& f : s.entry->surface_forms)
      if (f.mid_sentence > best->mid_sentence || (f.mid_sentence == best->mid_sentence && f.total > best->total))
        best = &f;
    out.candidates.push_back({.term = best->text, .count = s.entry->count, .kind = s.entry->kind});
  }
  return out;
}

VocabCandidates extract_vocab_candidates(const std::vector<std::string>& texts, std::optional<std::string_view> hint) {
  return extract_vocab_candidates(texts, hint, vocabulary::default_language_detector());
}

nlohmann::ordered_json vocab_candidates_to_ipc_json(const VocabCandidates& found) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The key is always written, with null when no text voted for a language.
  j["language"] = found.language ? nlohmann::ordered_json(*found.language) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : found.candidates) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["term"] = c.term;
    item["kind"] = candidate_kind_text(c.kind);
    item["count"] = c.count;
    list.push_back(std::move(item));
  }
  j["candidates"] = std::move(list);
  return j;
}

}  // namespace talvora_offline_lib::vocab_candidates
