#pragma once
// Unicode text helpers. Text is UTF-8 throughout the program.
#include <cstddef>
#include <string>
#include <cstdint>
#include <string_view>

namespace talvora_offline_lib::util {

// Full Unicode lower-casing by the root locale (no Turkish or Lithuanian rules, whatever the
// process locale): "STRASSE" -> "strasse", "ΌΣΟΣ" -> "όσος". Invalid UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequences.
bool is_valid_utf8(std::string_view text);

// Byte offset of the first ill-formed sequence, std::string_view::npos when the text is valid.
std::size_t utf8_error_offset(std::string_view text);

// Length (1 to 4) of the well-formed sequence that starts the text, 0 when it is ill-formed or empty.
std::size_t utf8_sequence_length(std::string_view text);

// How a UTF-16 count takes bytes that are not well-formed UTF-8.
enum class IllFormedBytes {
  // Each ill-formed byte is one U+FFFD: what the text becomes once it is made valid.
  replacement,
  // Counted by their lead byte only, without decoding: ASCII and 0xC0-0xEF count one, 0xF0-0xFF
  // two, continuation bytes none. The same as `replacement` on valid text; on broken text it counts
  // what a byte-wise scanner sees, which the pattern finders and the assistant's word offsets keep.
  lead_bytes,
};

// Length in UTF-16 code units, the unit of text offsets the front end works in: code points above
// U+FFFF count two; ill-formed bytes as `ill_formed` says.
std::int64_t utf16_length(std::string_view text, IllFormedBytes ill_formed = IllFormedBytes::replacement);

// The UTF-16 code units a byte adds under IllFormedBytes::lead_bytes (0, 1 or 2), for counters that
// keep a running total byte by byte.
inline int utf16_units_of_lead_byte(unsigned char byte) {
  if (byte < 0x80 || (byte >= 0xC0 && byte <= 0xEF)) return 1;
  return byte >= 0xF0 ? 2 : 0;
}

}  // namespace talvora_offline_lib::util
