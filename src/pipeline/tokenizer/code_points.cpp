/*
 * Decodes and encodes single UTF-8 characters and sorts code points into the classes a tokenizer
 * asks about. Decoding walks a string through an index the caller keeps, and malformed bytes turn
 * into replacement characters instead of stopping the walk. The class tests are stateless and rest
 * on ICU's character data, apart from the fixed ranges used for ASCII punctuation and ideographs.
 */
#include "pipeline/tokenizer/code_points.hpp"

#include <unicode/uchar.h>

#include "util/unicode.hpp"

namespace talvora_offline_lib::pipeline::tokenizer {

// Expects i to be below text.size() and moves it past what was read. A malformed position consumes
// one byte and yields U+FFFD, so a loop over the text still advances.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const std::size_t len = util::utf8_sequence_length(text.substr(i));
  if (len == 0) {
    ++i;
    return U'\uFFFD';
  }
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  char32_t c = 0;
  switch (len) {
    case 1:
      c = b(0);
      break;
    case 2:
      c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
      break;
    // Strips the marker bits and joins the payloads: E4 BD A0 gives 0x4000 | 0xF40 | 0x20, which
    // is U+4F60.
    case 3:
      c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
      break;
    default:
      c = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
      break;
  }
  i += len;
  return c;
}

// Picks the shortest form by value: U+00E9 is below 0x800 and becomes the two bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// All ASCII symbols count, including "+", "$" and "^", which Unicode classes as symbols and
// u_ispunct would refuse. Beyond ASCII only the Unicode punctuation categories count, so the euro
// sign does not.
bool is_punctuation(char32_t c) {
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  return u_ispunct(static_cast<UChar32>(c));
}

bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

// Covers the Unicode "C" categories, so tab and newline belong here as well as being whitespace. A
// caller that treats them differently has to test for whitespace first.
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

bool is_numeric(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Wider than letters and digits: Roman numeral characters and fractions such as U+00BD pass
// through is_numeric.
bool is_alphanumeric(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

// Ideographs only, including supplementary planes. Kana and Hangul are not included, so U+3042
// gives false.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

}  // namespace talvora_offline_lib::pipeline::tokenizer
