#pragma once
// The program's text toolkit: code-point decoding, White_Space and ASCII trimming, lossy UTF-8,
// percent-decoding and character classes. Text is UTF-8.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvora_offline_lib::util::text {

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

// The ASCII white space bytes: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// Drops the bytes found in `chars` from the front, the back, or both ends.
std::string_view trim_front(std::string_view s, std::string_view chars);
std::string_view trim_back(std::string_view s, std::string_view chars);
std::string_view trim_chars(std::string_view s, std::string_view chars);
// Trims ASCII white space (kAsciiSpace) at both ends.
inline std::string_view trim_ascii(std::string_view s) { return trim_chars(s, kAsciiSpace); }
// Trims spaces and tabs at both ends.
inline std::string_view trim_blanks(std::string_view s) { return trim_chars(s, " \t"); }

// The text with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The text with every byte that does not belong to a well-formed sequence replaced by one U+FFFD
// (a cut three-byte sequence gives two).
std::string utf8_lossy_each_byte(std::string_view bytes);
// A path as text for messages and answers: utf8_lossy_each_byte of its bytes.
std::string lossy_path_text(const std::filesystem::path& path);

// %XX escapes (either letter case) decoded to their bytes; a '%' that does not start one stays as
// it is, and with `plus_is_space` a '+' becomes a space.
std::string percent_decode(std::string_view s, bool plus_is_space = false);
// The same, strictly: none when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view s);

// True when `tail` (which starts with a lead byte) is the beginning of a well-formed sequence cut
// off by the end of the text: more bytes could still complete it.
bool is_incomplete_sequence(std::string_view tail);

// Full lower-case mapping of one code point, without context (final sigma stays σ).
void append_lower(std::string& out, char32_t c);

// ASCII case-insensitive equality.
bool iequals_ascii(std::string_view a, std::string_view b);

// How much of an outside value an error text repeats.
inline constexpr std::size_t kEchoPrefixBytes = 64;
// The value as an error text repeats it: whole when short, else its first `max_bytes` (never
// splitting a UTF-8 sequence) followed by "…".
std::string echo_prefix(std::string_view value, std::size_t max_bytes = kEchoPrefixBytes);

}  // namespace talvora_offline_lib::util::text
