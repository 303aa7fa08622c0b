#pragma once
// The name a speaker gets when the pipeline first stores it, before the user renames it.
#include <string>
#include <string_view>

namespace talvora_offline_lib::pipeline {

// "SPEAKER_ME" -> "You", "SPEAKER_??" -> "Speaker 1", "SPEAKER_<n>" with n the decimal digits of
// an unsigned 32-bit number, one leading "+" allowed -> "Speaker <n+1>"; any other key (a number too
// large, a sign, letters) comes back unchanged.
std::string default_speaker_display_name(std::string_view speaker_key);

}  // namespace talvora_offline_lib::pipeline
