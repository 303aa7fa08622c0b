#include "util/char_range.hpp"

#include <algorithm>

namespace talvora_offline_lib::util {

std::int64_t utf16_length(std::string_view utf8) {
  std::int64_t units = 0;
  for (unsigned char c : utf8) {
    if (c < 0x80 || (c >= 0xC0 && c < 0xF0))
      units += 1;  // one-, two- and three-byte characters are in the Basic Multilingual Plane
    else if (c >= 0xF0)
      units += 2;  // four-byte characters take a surrogate pair
    // continuation bytes (0x80..0xBF) add nothing
  }
  return units;
}

CharRange clamp_range(CharRange r, std::int64_t length) {
  length = std::max<std::int64_t>(length, 0);
  const std::int64_t start = std::clamp<std::int64_t>(r.start, 0, length);
  const std::int64_t end = std::clamp<std::int64_t>(r.end, start, length);
  return {start, end};
}

}  // namespace talvora_offline_lib::util
