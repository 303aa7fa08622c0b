#include "pii/normalize.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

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

// `ascii` is the original text when it is all ASCII (its byte offsets are then its UTF-16 offsets), or
// empty: the token's characters are then converted back from UTF-16.
void push_token(std::vector<WordToken>& out, const icu::UnicodeString& text, std::string_view ascii, int32_t start,
                int32_t end) {
  WordToken t;
  if (!ascii.empty()) {
    t.text.assign(ascii.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  } else {
    text.tempSubStringBetween(start, end).toUTF8String(t.text);
  }
  t.norm = normalize_surface(t.text);
  t.start = static_cast<std::uint64_t>(start);
  t.end = static_cast<std::uint64_t>(end);
  out.push_back(std::move(t));
}

// Splits a kept segment at its first apostrophe when the elision rule says so.
void emit_segment(std::vector<WordToken>& out, const icu::UnicodeString& text, std::string_view ascii, int32_t start,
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
      push_token(out, text, ascii, start, apostrophe);
      push_token(out, text, ascii, after_start, end);
      return;
    }
  }
  push_token(out, text, ascii, start, end);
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
  const std::string_view ascii = is_ascii ? text : std::string_view{};
  icu::BreakIterator* it = word_breaker();
  if (!it) return out;
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    bool keep = false;
    for (int32_t i = start; i < end && !keep;) {
      const UChar32 c = u.char32At(i);
      keep = is_word_char(c);
      i += U16_LENGTH(c);
    }
    if (keep) emit_segment(out, u, ascii, start, end);
  }
  it->setText(icu::UnicodeString());  // drop the reference to `u`
  return out;
}

}  // namespace talvora_offline_lib::pii
