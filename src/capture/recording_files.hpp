#pragma once
// The names of the files in a recording's folder, shared by the recorder, the screen-video writer,
// the sweep of recordings left without a job and the help pages' test.
#include <string_view>

namespace talvora_offline_lib::capture {

inline constexpr std::string_view kAudioFileName = "recording.wav";
inline constexpr std::string_view kVideoFileName = "recording.mov";

}  // namespace talvora_offline_lib::capture
