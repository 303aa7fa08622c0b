/*
 * Folds text to one comparison key, so that spellings differing in case, accents, width or spacing
 * compare equal. Pure ASCII input is handled byte by byte; other input passes through ICU as NFKC,
 * lower-casing per character, NFD and a last filtering pass. Both routes hold a space back until a
 * further character is kept, which is how they agree on white space. No state is kept between
 * calls.
 */
#include "pii/recompose.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "util/text.hpp"

namespace talvora_offline_lib::pii {
namespace {

bool is_mark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// The full lower-case mapping of one character, without the context rules a whole string gets.
icu::UnicodeString lower_one(UChar32 c) {
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t out_len = u_strToLower(out, 8, in, in_len, "", &status);
  if (U_FAILURE(status)) return icu::UnicodeString(c);
  return icu::UnicodeString(out, out_len);
}

// ASCII White_Space: TAB, LF, VT, FF, CR and SPACE.
constexpr bool ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool all_ascii(std::string_view text) {
  for (const char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

std::string recompose_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_white_space(c)) {
      pending_space = true;
      continue;
    }
    // Written late, so leading and trailing runs vanish: "  A \t B " gives "a b".
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : ch;
  }
  return out;
}

}  // namespace

std::string recompose_unicode_string(std::string_view text) {
  if (all_ascii(text)) return recompose_ascii(text);
  return detail::recompose_general(text);
}

std::string detail::recompose_general(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  // One check covers both lookups, because an ICU call given a failed status does nothing. On
  // failure the caller gets the text back unfolded.
  if (U_FAILURE(status)) return std::string(text);

  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString composed = nfkc->normalize(input, status);
  if (U_FAILURE(status)) return std::string(text);

  icu::UnicodeString lowered;
  for (int32_t i = 0; i < composed.length();) {
    const UChar32 c = composed.char32At(i);
    lowered.append(lower_one(c));
    i += U16_LENGTH(c);
  }
  // Decomposing splits accented letters so the loop below can drop the marks: "é" becomes "e" and
  // U+0301, of which "e" stays.
  const icu::UnicodeString decomposed = nfd->normalize(lowered, status);
  if (U_FAILURE(status)) return std::string(text);

  std::string out;
  bool pending_space = false;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (is_mark(c) || is_invisible_format(static_cast<char32_t>(c))) continue;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    util::text::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace talvora_offline_lib::pii
