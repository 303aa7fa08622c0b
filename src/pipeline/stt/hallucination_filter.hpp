#pragma once
// Drops the closing and credit lines of video subtitles that whisper tends to invent over silence
// ("Thanks for watching!"), unless their words were decoded with enough confidence.
//
// TALVORA_HALLUCINATION_FILTER (switch, on) turns it off; TALVORA_HALLUCINATION_CONF (float, 0.6) is
// the confidence a matching chunk's words need on average to stay.
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stt/transcript.hpp"

namespace talvora_offline_lib::pipeline::stt {

std::vector<TranscribedChunk> hallucination_filter(std::vector<TranscribedChunk> chunks);

// Lower-cased letters and digits, every run of anything else as one space, trimmed:
// "THANKS, for  watching!" -> "thanks for watching".
std::string normalize_for_hallucination_match(std::string_view text);

}  // namespace talvora_offline_lib::pipeline::stt
