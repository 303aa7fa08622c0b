/*
 * Forces 0 <= start <= end <= length: with length 10, the range {12, 5} becomes {10, 10}.
 */
#include "util/char_range.hpp"

#include <algorithm>

namespace talvora_offline_lib::util {

CharRange clamp_range(CharRange r, std::int64_t length) {
  // std::clamp is undefined when its upper bound lies below its lower one, so a negative length
  // becomes 0 first.
  length = std::max<std::int64_t>(length, 0);
  const std::int64_t start = std::clamp<std::int64_t>(r.start, 0, length);
  const std::int64_t end = std::clamp<std::int64_t>(r.end, start, length);
  return {start, end};
}

}  // namespace talvora_offline_lib::util
