#pragma once
// Unicode helpers for the speech engines: code-point decoding, White_Space trimming, lossy UTF-8 and
// character classes. Text is UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace talvora_offline_lib::pipeline::stt::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// The first code point of `s` and its byte length; U+FFFD with length 1 for an ill-formed start,
// length 0 for an empty text.
struct Decoded {
  char32_t cp = 0;
  std::size_t len = 0;
};
Decoded first_code_point(std::string_view s);
// The last code point of a well-formed text (0 for an empty text).
char32_t last_code_point(std::string_view s);

void append_utf8(std::string& out, char32_t cp);

bool is_white_space(char32_t c);  // Unicode White_Space
bool is_alphabetic(char32_t c);   // Unicode Alphabetic
bool is_numeric(char32_t c);      // general categories Nd, Nl, No
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Trims Unicode White_Space at both ends.
std::string_view trim(std::string_view s);

// The text with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `tail` (which starts with a lead byte) is the beginning of a well-formed sequence cut
// off by the end of the text: more bytes could still complete it.
bool is_incomplete_sequence(std::string_view tail);

// Full lower-case mapping of one code point, without context (final sigma stays σ).
void append_lower(std::string& out, char32_t c);

// ASCII case-insensitive equality.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace talvora_offline_lib::pipeline::stt::text
