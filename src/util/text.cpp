/*
 * Decodes, repairs, trims and compares UTF-8 text, with ICU supplying character properties and
 * lower case. lead_of() and valid_continuations() decide what a well-formed sequence is, and
 * first_code_point(), utf8_lossy() and is_incomplete_sequence() rest on them. Malformed input is
 * replaced or reported in the return value. The trimming functions return views into their
 * argument, so its buffer must outlive the result.
 */
#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "util/unicode.hpp"

namespace talvora_offline_lib::util::text {
namespace {

// Lead byte facts: sequence length and the range of the second byte (which rules out overlong
// forms, surrogates and values past U+10FFFF). Length 0 for a byte that cannot start a sequence.
struct Lead {
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

// 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could start only overlong forms, and 0xF5
// upward lies past U+10FFFF; they all fall through to length 0. After 0xED the second byte stops
// at 0x9F, because 0xED 0xA0 would begin the surrogate U+D800.
Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c >= 0xE0 && c <= 0xEF)
    return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  if (c >= 0xF0 && c <= 0xF4)
    return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

// How many bytes after the lead continue the sequence validly (stops at the first bad one).
std::size_t valid_continuations(std::string_view s, const Lead& lead) {
  std::size_t k = 0;
  for (std::size_t i = 1; i < lead.len && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char lo = i == 1 ? lead.lo : 0x80;
    const unsigned char hi = i == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) break;
    ++k;
  }
  return k;
}

// The caller must have checked the sequence. For E2 82 AC this gives 0x2000 | 0x80 | 0x2C =
// 0x20AC, the euro sign.
char32_t decode(std::string_view s, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Decoded first_code_point(std::string_view s) {
  if (s.empty()) return {0, 0};
  const Lead lead = lead_of(static_cast<unsigned char>(s[0]));
  // A bad start has length 1 so that a caller stepping by len moves on; length 0 is kept for empty
  // input.
  if (lead.len == 0 || s.size() < lead.len || valid_continuations(s, lead) + 1 < lead.len) return {kReplacement, 1};
  return {decode(s, lead.len), lead.len};
}

char32_t last_code_point(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return first_code_point(s.substr(i)).cp;
}

// cp is not checked here: a surrogate would be written as three bytes. U+00E9 becomes C3 A9 (0xC0
// | 3, then 0x80 | 0x29).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Covers more than the digits 0 to 9: the Roman numeral U+2167 is a letter number and the fraction
// U+00BD an other number.
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = first_code_point(s);
    if (!is_white_space(d.cp)) break;
    s.remove_prefix(d.len);
  }
  while (!s.empty()) {
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    const Decoded d = first_code_point(s.substr(i));
    // If the tail holds more bytes than the one decoded character, as with a space followed by a
    // stray 0x80 (1 of 2 bytes), trimming stops there.
    if (d.len != s.size() - i || !is_white_space(d.cp)) break;
    s.remove_suffix(d.len);
  }
  return s;
}

// chars is a set of bytes, not a prefix: "abcab" with "ab" leaves "cab".
std::string_view trim_front(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim_back(std::string_view s, std::string_view chars) {
  const auto last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  return trim_back(trim_front(s, chars), chars);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::string_view rest = bytes.substr(i);
    const Lead lead = lead_of(static_cast<unsigned char>(rest[0]));
    if (lead.len == 1) {
      out += rest[0];
      ++i;
      continue;
    }
    if (lead.len == 0) {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    const std::size_t k = valid_continuations(rest, lead);
    if (k + 1 == lead.len) {
      out.append(rest.substr(0, lead.len));
      i += lead.len;
    } else {
      append_utf8(out, kReplacement);
      // One mark stands for the lead and its valid continuations: E2 82 41 yields one
      // kReplacement, skips two bytes, and 41 follows as A.
      i += 1 + k;
    }
  }
  return out;
}

// Unlike utf8_lossy(), puts one mark for every byte at which utf8_sequence_length() gives 0.
std::string utf8_lossy_each_byte(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      append_utf8(out, kReplacement);
      bytes.remove_prefix(1);
      continue;
    }
    out.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

std::string lossy_path_text(const std::filesystem::path& path) { return utf8_lossy_each_byte(path.native()); }

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A malformed escape such as %zz or a final %4 is copied as it stands. A decoded byte is not
    // looked at again, so %2B gives a plus even when plus_is_space is set.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool is_incomplete_sequence(std::string_view tail) {
  if (tail.empty()) return false;
  const Lead lead = lead_of(static_cast<unsigned char>(tail[0]));
  if (lead.len < 2 || tail.size() >= lead.len) return false;
  // E2 82 is incomplete, while E2 41 is malformed and no further bytes could complete it.
  return valid_continuations(tail, lead) + 1 == tail.size();
}

void append_lower(std::string& out, char32_t c) {
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
  if (error) {
    append_utf8(out, kReplacement);
    return;
  }
  // One code point may lower to several, hence the room in dst and the loop below. Lowered alone,
  // a capital sigma gives the ordinary small sigma, never the word-final one.
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A to Z must be equal, so accented letters in different case do not match.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The ellipsis comes on top of max_bytes. For the bytes 61 C3 A9 62 and a limit of 2, byte 2 is a
// continuation, so the cut falls back to 1 and the result is the letter a and the ellipsis.
std::string echo_prefix(std::string_view value, std::size_t max_bytes) {
  if (value.size() <= max_bytes) return std::string(value);
  std::size_t cut = max_bytes;
  // Back up over continuation bytes so a multi-byte character is kept whole or left out.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  std::string out(value.substr(0, cut));
  out += "\u2026";
  return out;
}

}  // namespace talvora_offline_lib::util::text
