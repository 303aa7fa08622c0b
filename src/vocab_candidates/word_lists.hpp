#pragma once
// The four embedded word-frequency lists (English, Dutch, French, German): 30,000 lower-case words
// each, most frequent first. A word's rank is its line number from 1; a word listed twice keeps its
// first rank.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvora_offline_lib::vocab_candidates {

using WordRanks = std::unordered_map<std::string_view, std::uint32_t>;

// The raw text of the list of "en", "nl", "fr" or "de"; empty for any other code.
std::string_view embedded_word_list(std::string_view language);

// The rank map of one of the four languages, or null. Built once per process on first use (the
// views point into the embedded text), read-only afterwards, safe to share between threads.
const WordRanks* common_word_ranks(std::string_view language);

}  // namespace talvora_offline_lib::vocab_candidates
