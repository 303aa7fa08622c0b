#include "pii/normalize.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

#include "util/text.hpp"

namespace talvora_offline_lib::pii {
namespace {

bool is_word_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_apostrophe(UChar32 c) { return c == 0x27 || c == 0x2019 || c == 0x02BC; }

// One word-break iterator per thread: creating one loads the rules, which costs far more than a
// segment's worth of breaking.
icu::BreakIterator* word_breaker() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return it.get();
}

// Where the word breaker's text came from: the original text with its invisible format characters
// taken out, and for each of its units the unit of the original it was (one more entry for the
// end). Empty `units`: nothing was taken out, offsets are the original's.
struct Source {
  const icu::UnicodeString& original;
  std::string_view ascii;  // the original text when it is all ASCII, else empty
  std::vector<int32_t> units;
  int32_t start_of(int32_t unit) const { return units.empty() ? unit : units[static_cast<std::size_t>(unit)]; }
  // The end of a range that ends after `unit - 1`: invisible characters that follow stay outside.
  int32_t end_of(int32_t unit) const {
    return units.empty() || unit == 0 ? unit : units[static_cast<std::size_t>(unit - 1)] + 1;
  }
};

// The token spans [start, end) of the broken text; its text is taken from the original, so it keeps
// any invisible character inside it, and its offsets are the original's.
void push_token(std::vector<WordToken>& out, const Source& src, int32_t start, int32_t end) {
  const int32_t from = src.start_of(start);
  const int32_t to = src.end_of(end);
  WordToken t;
  if (!src.ascii.empty()) {
    t.text.assign(src.ascii.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
  } else {
    src.original.tempSubStringBetween(from, to).toUTF8String(t.text);
  }
  t.norm = normalize_surface(t.text);
  t.start = static_cast<std::uint64_t>(from);
  t.end = static_cast<std::uint64_t>(to);
  out.push_back(std::move(t));
}

// Splits a kept segment of the broken text at its first apostrophe when the elision rule says so.
void emit_segment(std::vector<WordToken>& out, const icu::UnicodeString& text, const Source& src, int32_t start,
                  int32_t end) {
  int32_t apostrophe = -1;
  int32_t before = 0;
  bool before_alpha = true;
  for (int32_t i = start; i < end;) {
    const UChar32 c = text.char32At(i);
    if (is_apostrophe(c)) {
      apostrophe = i;
      break;
    }
    ++before;
    if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) before_alpha = false;
    i += U16_LENGTH(c);
  }
  if (apostrophe >= 0 && before >= 1 && before <= 4 && before_alpha) {
    const int32_t after_start = apostrophe + 1;  // all three apostrophes are one unit long
    if (text.countChar32(after_start, end - after_start) >= 2) {
      push_token(out, src, start, apostrophe);
      push_token(out, src, after_start, end);
      return;
    }
  }
  push_token(out, src, start, end);
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char ch : text)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<WordToken> tokenize_words(std::string_view text) {
  std::vector<WordToken> out;
  if (text.empty()) return out;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  bool is_ascii = true;
  for (const char ch : text) is_ascii = is_ascii && static_cast<unsigned char>(ch) < 0x80;
  Source src{u, is_ascii ? text : std::string_view{}, {}};

  // Invisible format characters inside a word ("An\u00ADna", "Be\u200Brg") must not break it: the
  // breaker reads the text without them.
  icu::UnicodeString filtered;
  bool any_invisible = false;
  if (!is_ascii) {
    for (int32_t i = 0; i < u.length() && !any_invisible; ++i) any_invisible = is_invisible_format(u.charAt(i));
  }
  if (any_invisible) {
    for (int32_t i = 0; i < u.length(); ++i) {
      const char16_t unit = u.charAt(i);
      if (is_invisible_format(unit)) continue;  // all of them are single units
      filtered.append(unit);
      src.units.push_back(i);
    }
    src.units.push_back(u.length());
  }
  const icu::UnicodeString& broken = any_invisible ? filtered : u;

  icu::BreakIterator* it = word_breaker();
  if (!it) return out;
  it->setText(broken);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    bool keep = false;
    for (int32_t i = start; i < end && !keep;) {
      const UChar32 c = broken.char32At(i);
      keep = is_word_char(c);
      i += U16_LENGTH(c);
    }
    if (keep) emit_segment(out, broken, src, start, end);
  }
  it->setText(icu::UnicodeString());  // drop the reference to the text
  return out;
}

}  // namespace talvora_offline_lib::pii
