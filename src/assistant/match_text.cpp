/*
 * Turns transcript text into tokens that compare equal when the same words were said but written
 * differently, and compares two such token lists. Text goes through a fixed series of rewrites on
 * code points, is folded to lower-case words, and then each token is expanded, spelled out,
 * dropped or kept. Digits are turned into words by the same spelling functions that fill the
 * number word tables, so tokens and tables agree. The edit distance and the alignment work on
 * whole tokens and compare them byte for byte, so both lists should first have passed through the
 * same normalization with the same language. The one shared state is the table set, built at its
 * first use.
 */
#include "assistant/match_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <span>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::assistant {
namespace {

namespace ut = util::text;

// Steps at least one byte per round, so the loop ends even if a decoded length is 0.
std::u32string to_cps(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = ut::first_code_point(s);
    out.push_back(d.cp);
    s.remove_prefix(std::max<std::size_t>(d.len, 1));
  }
  return out;
}

std::string from_cps(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) ut::append_utf8(out, c);
  return out;
}

// Composes (NFC) or decomposes (NFD) the text through ICU. When ICU reports a failure the input
// comes back unchanged, so callers need no error path.
std::string normalize_form(std::string_view text, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || !n) return std::string(text);
  const icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out = n->normalize(src, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lang(std::string_view l) { return l == "en" || l == "nl" || l == "de" || l == "fr"; }

// Splits on Unicode white space, not just ASCII. Runs of white space, also at either end, give no
// empty tokens.
std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  while (!text.empty()) {
    const auto d = ut::first_code_point(text);
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    if (ut::is_white_space(d.cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is cleared before the next token is
      // collected.
      cur.clear();
    } else {
      cur.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// One token and the one or two words that replace it; an empty second slot means there is just
// one.
struct Expansion {
  std::string_view from;
  std::array<std::string_view, 2> to;
};
// Looked up for every language, unlike the Dutch table below.
constexpr Expansion kExpansions[] = {
    {"mr", {"mister", ""}},  {"mrs", {"missus", ""}},   {"gonna", {"going", "to"}}, {"wanna", {"want", "to"}},
    {"gotta", {"got", "to"}}, {"kinda", {"kind", "of"}}, {"sorta", {"sort", "of"}},
};
constexpr Expansion kDutchContractions[] = {
    {"'t", {"het", ""}}, {"'n", {"een", ""}},  {"'k", {"ik", ""}},   {"'m", {"hem", ""}},
    {"'s", {"is", ""}},  {"z'n", {"zijn", ""}}, {"m'n", {"mijn", ""}}, {"da's", {"dat", "is"}},
};
// Dropped in every language. "um" is not here because it is an ordinary German word;
// normalize_for_match drops it for English alone.
constexpr std::string_view kFillers[] = {"uh", "eh", "hm", "mm", "uhm", "umm", "erm", "ehm", "euh", "hmm", "mhm", "uhu"};

const Expansion* find_expansion(std::span<const Expansion> table, std::string_view token) {
  for (const auto& e : table)
    if (e.from == token) return &e;
  return nullptr;
}

void append_expansion(Tokens& out, const Expansion& e) {
  for (auto w : e.to)
    if (!w.empty()) out.emplace_back(w);
}

// French is the fallback, so call this only for a language that is_lang accepts. The spaces around
// the word split "50%" into two tokens.
std::string_view percent_word(std::string_view lang) {
  if (lang == "en") return " percent ";
  if (lang == "nl") return " procent ";
  if (lang == "de") return " prozent ";
  return " pour cent ";
}

// ---- spelled numbers

constexpr std::array<std::string_view, 20> kEnSmall = {
    "zero", "one",   "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The first two slots stay empty because numbers below 20 come from the
// small table.
constexpr std::array<std::string_view, 10> kEnTens = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
constexpr std::array<std::string_view, 20> kNlSmall = {
    "nul",  "een", "twee",   "drie",    "vier",     "vijf",     "zes",     "zeven",     "acht",     "negen",
    "tien", "elf", "twaalf", "dertien", "veertien", "vijftien", "zestien", "zeventien", "achttien", "negentien"};
constexpr std::array<std::string_view, 10> kNlTens = {"", "", "twintig", "dertig", "veertig", "vijftig", "zestig", "zeventig", "tachtig", "negentig"};
constexpr std::array<std::string_view, 20> kDeSmall = {
    "null", "eins", "zwei",  "drei",     "vier",     "fünf",     "sechs",    "sieben",   "acht",     "neun",
    "zehn", "elf",  "zwölf", "dreizehn", "vierzehn", "fünfzehn", "sechzehn", "siebzehn", "achtzehn", "neunzehn"};
constexpr std::array<std::string_view, 10> kDeTens = {"", "", "zwanzig", "dreißig", "vierzig", "fünfzig", "sechzig", "siebzig", "achtzig", "neunzig"};
// Stops at 16, since fr_words builds 17 to 19 as "dix" and a unit.
constexpr std::array<std::string_view, 17> kFrSmall = {"zéro", "un",   "deux", "trois",  "quatre",   "cinq",
                                                       "six",  "sept", "huit", "neuf",   "dix",      "onze",
                                                       "douze", "treize", "quatorze", "quinze", "seize"};
// Stops at 60, since 70 to 99 are built on "soixante" and "quatre vingt".
constexpr std::array<std::string_view, 7> kFrTens = {"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};

// Spells 0 to 9999. Numbers that look like years are read in pairs, the others as thousands,
// hundreds and rest.
std::string en_words(unsigned n) {
  const unsigned r = n % 100;
  if (n < 20) return std::string(kEnSmall[n]);
  if (n < 100) {
    std::string s(kEnTens[n / 10]);
    if (n % 10) (s += ' ') += kEnSmall[n % 10];
    return s;
  }
  // 1905 gives "nineteen oh five" and 2024 "twenty twenty four". 1900 is left to the thousands
  // form, "one thousand nine hundred", and so is 2005, "two thousand five".
  if ((n >= 1100 && n <= 1999 && r != 0) || (n >= 2010 && n <= 2099))
    return en_words(n / 100) + (r <= 9 ? " oh " : " ") + en_words(r);
  if (n < 1000) {
    std::string s = std::string(kEnSmall[n / 100]) + " hundred";
    if (r) s += " " + en_words(r);
    return s;
  }
  std::string s = en_words(n / 1000) + " thousand";
  if (n % 1000) s += " " + en_words(n % 1000);
  return s;
}

// Dutch and German share their shape: units before tens with a joiner, compounds in one word.
std::string compound_words(unsigned n, bool dutch) {
  // 21 gives "eenentwintig" and "einundzwanzig". The Dutch joiner is written without a diaeresis;
  // normalize_for_match strips it from spoken forms too, so "tweeëntwintig" still matches 22.
  const auto& small = dutch ? kNlSmall : kDeSmall;
  const auto& tens = dutch ? kNlTens : kDeTens;
  const std::string_view hundred = dutch ? "honderd" : "hundert";
  const std::string_view thousand = dutch ? "duizend" : "tausend";
  const unsigned r = n % 100;
  if (n < 20) return std::string(small[n]);
  if (n < 100) {
    const unsigned u = n % 10;
    if (u == 0) return std::string(tens[n / 10]);
    // German "eins" loses its s before "und", but keeps it at the end of a number, as in
    // "hunderteins".
    const std::string_view unit = (!dutch && u == 1) ? std::string_view("ein") : small[u];
    return std::string(unit) + (dutch ? "en" : "und") + std::string(tens[n / 10]);
  }
  if (n < 1000) {
    // A single hundred has no unit before it: 100 is "honderd", 300 is "driehonderd". The
    // thousands below work the same way.
    std::string s = n >= 200 ? compound_words(n / 100, dutch) : std::string();
    s += hundred;
    if (r) s += compound_words(r, dutch);
    return s;
  }
  // 1984 becomes "negentienhonderdvierentachtig", counted in hundreds. Round hundreds such as 1900
  // go on to the thousands form, "duizendnegenhonderd".
  if (n >= 1100 && n <= 1999 && r != 0) return compound_words(n / 100, dutch) + std::string(hundred) + compound_words(r, dutch);
  std::string s = n >= 2000 ? compound_words(n / 1000, dutch) : std::string();
  s += thousand;
  if (n % 1000) s += compound_words(n % 1000, dutch);
  return s;
}

// Writes spaces where French spelling has hyphens, because fold_text turns a transcript's hyphens
// into spaces as well.
std::string fr_words(unsigned n) {
  const unsigned r = n % 100;
  if (n <= 16) return std::string(kFrSmall[n]);
  if (n < 20) return "dix " + std::string(kFrSmall[n - 10]);
  if (n < 70) {
    const unsigned u = n % 10;
    std::string s(kFrTens[n / 10]);
    if (u == 1) s += " et un";
    else if (u) (s += ' ') += kFrSmall[u];
    return s;
  }
  // 70 to 79 count on from sixty: 75 calls itself with 15 and gives "soixante quinze". 71 stands
  // apart for its "et".
  if (n < 80) return n == 71 ? "soixante et onze" : "soixante " + fr_words(n - 60);
  // 81 to 99 count on from eighty, so 91 gives "quatre vingt onze", without the s that 80 alone
  // has.
  if (n < 100) return n == 80 ? "quatre vingts" : "quatre vingt " + fr_words(n - 80);
  if (n < 1000) {
    // "cents" takes its s for a round number alone: 200 is "deux cents", 201 is "deux cent un".
    std::string s = n < 200 ? "cent" : std::string(kFrSmall[n / 100]) + " cent" + (r == 0 ? "s" : "");
    if (r) s += " " + fr_words(r);
    return s;
  }
  std::string s = n < 2000 ? "mille" : fr_words(n / 1000) + " mille";
  if (n % 1000) s += " " + fr_words(n % 1000);
  return s;
}

// Folds the spelled number just as transcript text is folded, and strips accents for Dutch as the
// token loop does. Otherwise a spelled digit and the spoken word could differ.
void append_number_words(Tokens& out, std::string_view spelled, bool dutch) {
  for (auto& w : split_ws(fold_text(spelled))) out.push_back(dutch ? strip_accents(w) : std::move(w));
}

}  // namespace

bool is_word_char(char32_t c) { return c == U'_' || ut::is_alphabetic(c) || ut::is_numeric(c); }

// Underscores become spaces here although is_word_char accepts them. Apostrophes stay, because the
// contraction tables need them.
std::string fold_text(std::string_view text) {
  const std::string lowered = util::to_lower(normalize_form(text, true));
  std::string out;
  out.reserve(lowered.size());
  bool space = false;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const auto d = ut::first_code_point(rest);
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    const bool keep = d.cp == U'\'' || ut::is_alphabetic(d.cp) || ut::is_numeric(d.cp);
    if (!keep) {
      space = true;
    } else {
      // The space is written only when a kept character follows, so neither end has one: "Hello,
      // World!" gives "hello world".
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(rest.substr(0, len));
    }
    rest.remove_prefix(len);
  }
  return out;
}

// Decomposing first separates a letter from its marks, which are then skipped: "één" becomes
// "een".
std::string strip_accents(std::string_view word) {
  const std::u32string cps = to_cps(normalize_form(word, false));
  std::u32string kept;
  kept.reserve(cps.size());
  for (char32_t c : cps) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    if (mask & U_GC_M_MASK) continue;
    kept.push_back(c);
  }
  return from_cps(kept);
}

// The limit comes first because the spelling functions index their tables with no check of their
// own.
std::optional<std::string> number_to_words(std::string_view language, unsigned n) {
  if (n > 9999) return std::nullopt;
  if (language == "en") return en_words(n);
  if (language == "nl") return compound_words(n, true);
  if (language == "de") return compound_words(n, false);
  if (language == "fr") return fr_words(n);
  return std::nullopt;
}

// The first call spells all 10,000 numbers in four languages, so it costs far more than later
// ones. Initialization of a local static is thread-safe, and the tables are constant afterwards.
const NumberWordTables& number_word_tables() {
  static const NumberWordTables tables = [] {
    NumberWordTables t;
    constexpr std::string_view kScale[] = {"honderd", "duizend", "miljoen",   "miljard",  "hundred", "thousand", "million",
                                           "billion", "hundert", "tausend",   "millionen", "milliard", "mille",   "cent"};
    constexpr std::string_view kNotNumbers[] = {"een", "one", "ein", "eine", "einen", "einem", "einer",
                                                "un",  "une", "et",  "en",   "und",   "oh"};
    for (std::string_view lang : {"nl", "en", "de", "fr"}) {
      auto& set = t[std::string(lang)];
      for (unsigned n = 0; n <= 9999; ++n) {
        Tokens words;
        // The dereference relies on n staying within 9999 and on the four languages being those
        // number_to_words knows.
        append_number_words(words, *number_to_words(lang, n), lang == "nl");
        for (auto& w : words) set.insert(std::move(w));
      }
      // Every language gets the scale words of all four.
      for (auto w : kScale) set.emplace(w);
      // Must come after the inserts, since spelling has put some of these words in: "een" comes
      // from 1, "et" from 21 and "oh" from 1905.
      for (auto w : kNotNumbers) set.erase(std::string(w));
    }
    return t;
  }();
  return tables;
}

// The order of the steps matters: separators, acronym dots and percent signs are handled before
// folding, which would turn them all into spaces. In English "Mr. Smith paid 1,234" gives mister,
// smith, paid, twelve, thirty, four.
Tokens normalize_for_match(std::string_view text, std::string_view language) {
  const bool lang = is_lang(language);
  std::u32string s = to_cps(text);
  // 1. Typographic single quotes.
  for (char32_t& c : s)
    if (c == U'\u2019' || c == U'\u2018') c = U'\'';
  // 2. Thousands separators, judged on the text before any is removed.
  {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char32_t c = s[i];
      // A comma or point goes when a digit precedes it and exactly three digits follow, with no
      // word character after them. "1,234,567" becomes "1234567", while "3.14" and "1.2345" keep
      // their point. Testing the unchanged text lets the second comma still see its neighbours.
      if (i >= 1 && (c == U',' || c == U'.') && is_ascii_digit(s[i - 1]) && i + 3 < s.size() &&
          is_ascii_digit(s[i + 1]) && is_ascii_digit(s[i + 2]) && is_ascii_digit(s[i + 3]) &&
          (i + 4 == s.size() || !is_word_char(s[i + 4])))
        continue;
      out.push_back(c);
    }
    s = std::move(out);
  }
  // 3. Dotted acronyms of two or more letters.
  {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      // Only at the start of a word, and each letter needs its own dot: "U.S.A." becomes "USA",
      // while a lone "A." is left alone.
      if (i == 0 || !is_word_char(s[i - 1])) {
        std::size_t pairs = 0;
        while (i + 2 * pairs + 1 < s.size() && is_ascii_letter(s[i + 2 * pairs]) && s[i + 2 * pairs + 1] == U'.') ++pairs;
        if (pairs >= 2) {
          for (std::size_t p = 0; p < pairs; ++p) out.push_back(s[i + 2 * p]);
          i += 2 * pairs;
          continue;
        }
      }
      out.push_back(s[i++]);
    }
    s = std::move(out);
  }
  // 4. The percent sign as a word.
  std::string prepared;
  prepared.reserve(s.size());
  for (char32_t c : s) {
    // For other languages the sign is copied, and folding then drops it.
    if (c == U'%' && lang)
      prepared += percent_word(language);
    else
      ut::append_utf8(prepared, c);
  }
  // 5.-13. Fold, then each token.
  Tokens out;
  const bool dutch = language == "nl";
  for (std::string& raw : split_ws(fold_text(prepared))) {
    if (dutch) {
      // Looked up before the apostrophes are trimmed, because "'t" would otherwise become a plain
      // "t".
      if (const auto* e = find_expansion(kDutchContractions, raw)) {
        append_expansion(out, *e);
        continue;
      }
    }
    // Removes quotes around a word; an apostrophe inside, as in "don't", stays. A token of nothing
    // but apostrophes disappears.
    std::string_view trimmed = ut::trim_chars(raw, "'");
    if (trimmed.empty()) continue;
    std::string token(trimmed);
    if (dutch) {
      token = strip_accents(token);
      // A second look, for a contraction that stood in quotes: "'z'n'" is found only after
      // trimming.
      if (const auto* e = find_expansion(kDutchContractions, token)) {
        append_expansion(out, *e);
        continue;
      }
    }
    if (const auto* e = find_expansion(kExpansions, token)) {
      append_expansion(out, *e);
      continue;
    }
    // The dot of "M." is already gone after folding, so the bare letter is what is compared.
    if (language == "fr") {
      if (token == "mlle") token = "mademoiselle";
      else if (token == "mme") token = "madame";
      else if (token == "m") token = "monsieur";
    }
    // Four digits at most keep the value within what number_to_words spells and std::stoul from
    // overflowing. Leading zeros vanish, so "007" gives "seven" in English. In a language without
    // spelling the digits stay as they are.
    if (!token.empty() && token.size() <= 4 &&
        std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (auto spelled = number_to_words(language, static_cast<unsigned>(std::stoul(token)))) {
        append_number_words(out, *spelled, dutch);
        continue;
      }
    }
    if (token == "okay" || token == "okee" || token == "okey" || token == "oke") token = "ok";
    if (std::find(std::begin(kFillers), std::end(kFillers), token) != std::end(kFillers)) continue;
    if (token == "um" && language == "en") continue;
    out.push_back(std::move(token));
  }
  return out;
}

// Keeps a single row of the distance table, so memory grows with `b` alone. An empty list gives
// the length of the other.
std::size_t word_edit_distance(const Tokens& a, const Tokens& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the value from the row above, one column to the left, which row[j - 1] no longer has
    // once it is overwritten.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Costs need just two rows, but the direction of every cell is kept for the walk back, so memory
// grows with the product of both lengths.
std::vector<AlignStep> align_words(const Tokens& a, const Tokens& b) {
  enum : unsigned char { kDiag, kUp, kLeft };
  const std::size_t n = a.size(), m = b.size();
  std::vector<unsigned char> dir((n + 1) * (m + 1), kDiag);
  std::vector<std::size_t> prev(m + 1), cur(m + 1);
  // The first row and column have one way out each: tokens of `b` alone along the top, tokens of
  // `a` alone down the side.
  for (std::size_t j = 0; j <= m; ++j) {
    prev[j] = j;
    if (j > 0) dir[j] = kLeft;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    dir[i * (m + 1)] = kUp;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t diag = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      const std::size_t up = prev[j] + 1;
      std::size_t cost = diag;
      unsigned char d = kDiag;
      // The strict comparisons settle ties: pairing first, then `a` alone, then `b` alone. With
      // `a` = {x} and `b` = {x, x}, the pairing wins the tie in the last cell, so x is paired with
      // the second x and the first stands alone.
      if (up < diag) {
        cost = up;
        d = kUp;
      }
      if (cur[j - 1] + 1 < cost) {
        cost = cur[j - 1] + 1;
        d = kLeft;
      }
      cur[j] = cost;
      dir[i * (m + 1) + j] = d;
    }
    std::swap(prev, cur);
  }
  std::vector<AlignStep> steps;
  std::size_t i = n, j = m;
  // Walks from the last cell back to the first, so the steps come out in reverse and are turned
  // round at the end.
  while (i > 0 || j > 0) {
    const unsigned char d = dir[i * (m + 1) + j];
    if (d == kDiag && i > 0 && j > 0) {
      steps.push_back({i - 1, j - 1});
      --i;
      --j;
    } else if (d == kUp || j == 0) {
      steps.push_back({i - 1, std::nullopt});
      --i;
    } else {
      steps.push_back({std::nullopt, j - 1});
      --j;
    }
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

}  // namespace talvora_offline_lib::assistant
