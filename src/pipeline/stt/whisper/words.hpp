#pragma once
// Turning whisper's tokens into timed words. Kept free of whisper.cpp so the rules can be checked on
// hand-written tokens.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/stt/transcript.hpp"

namespace talvora_offline_lib::pipeline::stt::whisper {

// One decoded token as whisper.cpp reports it. Times are centiseconds; t_dtw is negative when the
// alignment produced no time.
struct WhisperToken {
  std::optional<std::string> text;  // raw bytes, which may split a character; none when missing
  float p = 0.0f;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
  std::int64_t t_dtw = -1;
};

// The words of one segment spanning [segment_start, segment_end] seconds: special tokens skipped,
// characters split across tokens reassembled, pieces joined into words by their first character
// (a leading space starts a word, closing punctuation sticks to the word before, CJK characters stand
// alone), and every word's end settled against the next word's start.
std::vector<Word> segment_words(std::span<const WhisperToken> tokens, double segment_start, double segment_end);

}  // namespace talvora_offline_lib::pipeline::stt::whisper
