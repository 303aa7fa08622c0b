#pragma once
// The two text rules every transcription path shares: joining recognised pieces (no space between
// Chinese or Japanese characters; append_with_space, kept with the engine records) and taking
// hesitation fillers out of recognised segments.
#include <string_view>
#include <vector>

#include "pipeline/stt/transcript.hpp"

namespace talvora_offline_lib::pipeline {

using stt::append_with_space;
using stt::is_cjk;

// Removes the words "uh" (any ASCII case, one trailing comma allowed) and, for English only, "um".
// A segment without fillers stays exactly as it was; one left without words is dropped; the others
// get their text rebuilt from the remaining words and their times narrowed to them. A capitalised
// filler that opened the segment passes its capital on to the new first word.
std::vector<stt::TranscribedChunk> strip_filler_words(std::vector<stt::TranscribedChunk> segments,
                                                      std::string_view language);

// The text with its first character upper-cased by the full Unicode mapping ("ß" becomes "SS").
std::string upper_first_character(std::string_view text);

}  // namespace talvora_offline_lib::pipeline
