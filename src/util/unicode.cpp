/*
 * Validates, measures, lower-cases and filters UTF-8 text. The scanners step through the text by
 * the result of utf8_sequence_length, and decoding relies on that function having accepted the
 * bytes first. When it returns 0, the caller decides what a bad byte means: the validator stops
 * there, the UTF-16 count adds one unit, and the filter copies the byte unchanged. ICU is needed
 * only to lower-case text that is not pure ASCII.
 */
#include "util/unicode.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace talvora_offline_lib::util {

std::string to_lower(std::string_view text) {
  // ASCII text lower-cases byte by byte to what the root locale's full mapping gives, without
  // the round trip through UTF-16.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  // The bounds of the second byte rule out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; a second byte below A0
    // would spell a smaller one the long way.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A continuation byte (80 to BF) cannot start a sequence, C0 and C1 could only start overlong
    // forms, and F5 and up would pass U+10FFFF.
    return 0;
  }
  // Checked before the second byte is read, so the reads below stay inside the text; a cut
  // sequence counts as ill-formed.
  if (text.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return len;
}

std::size_t utf8_error_offset(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::int64_t utf16_length(std::string_view text, IllFormedBytes ill_formed) {
  std::int64_t units = 0;
  if (ill_formed == IllFormedBytes::lead_bytes) {
    for (char c : text) units += utf16_units_of_lead_byte(static_cast<unsigned char>(c));
    return units;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) {
      // Moves on by a single byte, so a cut sequence such as E2 82 counts two units, one for each
      // byte.
      ++units;
      ++i;
      continue;
    }
    // Four-byte sequences are the code points above U+FFFF, which UTF-16 writes as a surrogate
    // pair.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

bool is_valid_utf8(std::string_view text) { return utf8_error_offset(text) == std::string_view::npos; }

namespace {

// `len` must be the non-zero result of utf8_sequence_length for `s`; nothing is checked here. E2
// 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode_sequence(std::string_view s, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_tag(char32_t c) { return c >= 0xE0000 && c <= 0xE007F; }

bool is_invisible_control(char32_t c) {
  if (c < 0x20) return c != U'\t' && c != U'\n' && c != U'\r';
  if (c >= 0x7F && c <= 0x9F) return true;
  switch (c) {
    case 0x00AD: case 0x061C: case 0x180E: case 0x200B: case 0x200E: case 0x200F: case 0xFEFF:
      return true;
    default:
      break;
  }
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || is_tag(c);
}

// The byte length of a well-formed subdivision-flag tag run at the start of `s` (the text after a
// U+1F3F4), 0 when the tags there do not form one.
std::size_t flag_tag_run(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence_length(s.substr(i));
    if (len == 0) return 0;
    const char32_t c = decode_sequence(s.substr(i), len);
    if (!is_tag(c)) return 0;
    i += len;
    if (c == 0xE007F) return i;
  }
  // The text ended before the closing U+E007F, so the tags are not a flag.
  return 0;
}

}  // namespace

std::string strip_invisible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) {
      out += text[i++];
      continue;
    }
    const char32_t c = decode_sequence(text.substr(i), len);
    if (!is_invisible_control(c)) out.append(text.substr(i, len));
    i += len;
    if (c == 0x1F3F4) {
      // The run is copied here, before the main loop would drop its tags one by one. With a run of
      // 0 nothing is copied, and the loop removes the stray tags as usual.
      const std::size_t run = flag_tag_run(text.substr(i));
      out.append(text.substr(i, run));
      i += run;
    }
  }
  return out;
}

}  // namespace talvora_offline_lib::util
