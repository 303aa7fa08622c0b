#pragma once
// Ranges over a text counted in UTF-16 code units, the unit in which the front end (string
// indices) and the stored highlights and redactions give character offsets.
#include <cstdint>
#include <string_view>

#include "util/unicode.hpp"  // utf16_length

namespace talvora_offline_lib::util {

// Start inclusive, end exclusive.
struct CharRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const CharRange&) const = default;
};

// The range as it can be drawn over a text of `length` units: start and end pulled into
// 0..length, and an end before the start raised to it. Every reader of stored offsets applies it,
// since rows may predate the checks that now refuse such ranges.
CharRange clamp_range(CharRange r, std::int64_t length);

}  // namespace talvora_offline_lib::util
