#pragma once
// A transcript's words for a text, one per blank-separated piece, each half a second long from
// `start` on: what the editing and export tests store beside a segment's text.
//
//   const auto words = talvora_test::timed_words("Call Anna today", 4.0);  // 4.0-4.5, 4.5-5.0, ...
#include <cstddef>
#include <string>
#include <vector>

#include "transcript/word.hpp"

namespace talvora_test {

inline std::vector<talvora_offline_lib::transcript::Word> timed_words(const std::string& text, double start) {
  std::vector<talvora_offline_lib::transcript::Word> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = text.find(' ', at);
    const std::size_t stop = space == std::string::npos ? text.size() : space;
    if (stop > at) {
      words.push_back({text.substr(at, stop - at), start, start + 0.5, 0.9});
      start += 0.5;
    }
    at = stop + 1;
  }
  return words;
}

}  // namespace talvora_test
