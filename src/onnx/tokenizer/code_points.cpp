/*
 * Decodes UTF-8 one code point at a time and sorts code points into classes. ASCII punctuation and
 * the CJK ranges are spelled out here, while the remaining decisions come from ICU's character
 * data.
 */
#include "onnx/tokenizer/code_points.hpp"

#include <unicode/uchar.h>

namespace talvora_offline_lib::onnx::tokenizer {

// The caller keeps i at or below text.size(), since substr throws beyond it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const util::text::Decoded d = util::text::first_code_point(text.substr(i));
  if (d.len == 0) {  // at the end: step past it like an ill-formed byte
    ++i;
    return util::text::kReplacement;
  }
  i += d.len;
  return d.cp;
}

bool is_punctuation(char32_t c) {
  // ASCII symbols such as '$' and '+' count as punctuation here, although Unicode files them under
  // symbols.
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  return u_ispunct(static_cast<UChar32>(c));
}

bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

// Control characters include tab and newline, so a caller that treats those as spaces must test
// for them first.
bool is_other(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// Covers ideographs, not kana or Hangul: U+4E2D is true, U+3042 is false.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

}  // namespace talvora_offline_lib::onnx::tokenizer
