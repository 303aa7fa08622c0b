#pragma once
// The one timed word of a transcript, as the speech engines produce it, the database stores it in
// `words_json` and the commands answer it.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::transcript {

// One recognised word. Times are seconds on the time line of the audio that was transcribed (the
// job's media time line once stored).
struct Word {
  std::string word;  // as written, with its punctuation
  double start = 0.0;
  double end = 0.0;
  std::optional<double> confidence;
  bool operator==(const Word&) const = default;
};

// {"word", "start", "end", "confidence"} in that order; confidence null when absent.
nlohmann::ordered_json to_json(const Word& w);

// The `words_json` form of a word list: a compact JSON array of the objects to_json gives. Fails on
// text that is not UTF-8 ("invalid UTF-8 byte at index {}: 0x{:02X}").
Result<std::string> serialize_word_array(std::span<const Word> words);

// The words of a `words_json` text, read leniently: text that is empty or does not parse as such an
// array gives none.
std::vector<Word> parse_word_array(std::string_view text);

}  // namespace talvora_offline_lib::transcript
