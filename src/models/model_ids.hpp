#pragma once
// The ids of the speech models the engine choice picks from (the catalog lists every model).
#include <string_view>

namespace talvora_offline_lib::models {

inline constexpr std::string_view kWhisperTurbo = "whisper-large-v3-turbo";
inline constexpr std::string_view kWhisperMedium = "whisper-medium";
inline constexpr std::string_view kWhisperSmall = "whisper-small";
inline constexpr std::string_view kParakeetUltra = "parakeet-ultra";

}  // namespace talvora_offline_lib::models
