#pragma once
// The records a speech engine hands back: timed words grouped into chunks, and the text rule by
// which chunk texts are joined.
#include <string>
#include <string_view>
#include <vector>

#include "transcript/word.hpp"

namespace talvora_offline_lib::pipeline::stt {

// One recognised word. Times are seconds on the time line of the audio that was transcribed.
using Word = transcript::Word;

// One segment of recognised text.
struct TranscribedChunk {
  std::string text;
  std::vector<Word> words;
  double start = 0.0;
  double end = 0.0;
  bool operator==(const TranscribedChunk&) const = default;
};

// Appends `piece` to `text`, with one space between them unless both sides are CJK characters (Chinese
// and Japanese are written without spaces). An empty piece changes nothing.
void append_with_space(std::string& text, std::string_view piece);

// True for the CJK code points that are joined without spaces.
bool is_cjk(char32_t c);

}  // namespace talvora_offline_lib::pipeline::stt
