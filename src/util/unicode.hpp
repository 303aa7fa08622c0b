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

// The text with the characters removed that show nothing yet change what a reader sees or how a
// machine reads it, for text from outside that is stored (an assistant's edits, speaker names,
// imported fields):
//   - bidirectional controls: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069;
//   - zero-width and invisible format characters: U+00AD, U+180E, U+200B, U+2060 to U+2064,
//     U+206A to U+206F, U+FEFF, U+FFF9 to U+FFFB;
//   - tag characters U+E0000 to U+E007F, except a run that follows U+1F3F4 and ends with U+E007F
//     (the subdivision flags);
//   - control characters other than tab, line feed and carriage return (C0, DEL, C1).
// Kept: the zero-width joiner and non-joiner (U+200D, U+200C), which Persian, the Indic scripts
// and emoji sequences need, and the variation selectors. Ill-formed bytes are kept as they are.
std::string strip_invisible_controls(std::string_view text);

// The UTF-16 code units a byte adds under IllFormedBytes::lead_bytes (0, 1 or 2), for counters that
// keep a running total byte by byte.
inline int utf16_units_of_lead_byte(unsigned char byte) {
  if (byte < 0x80 || (byte >= 0xC0 && byte <= 0xEF)) return 1;
  return byte >= 0xF0 ? 2 : 0;
}

}  // namespace talvora_offline_lib::util
