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

// Length in UTF-16 code units, the unit of text offsets the front end works in: code points above
// U+FFFF count two. An ill-formed byte counts as one U+FFFD.
std::int64_t utf16_length(std::string_view text);

}  // namespace talvora_offline_lib::util
