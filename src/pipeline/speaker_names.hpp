#pragma once
// The name a speaker gets when the pipeline first stores it, before the user renames it.
#include <string>
#include <string_view>

namespace talvora_offline_lib::pipeline {

// "SPEAKER_ME" -> "You", "SPEAKER_??" -> "Speaker 1", "SPEAKER_<n>" (decimal digits only) ->
// "Speaker <n+1>"; any other key comes back unchanged.
std::string default_speaker_display_name(std::string_view speaker_key);

}  // namespace talvora_offline_lib::pipeline
