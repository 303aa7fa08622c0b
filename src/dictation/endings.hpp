#pragma once
// The early endings of a dictation and the short hint each one shows the user (title and message
// of the `dictation-event` error).
#include <string_view>

namespace talvora_offline_lib::dictation {

enum class DictationEnding { NoSound, StoppedBeforeSound, NoSpeech, TooShort, MicStopped };

// Below this loudest sample the microphone counts as very quiet.
inline constexpr float kQuietMicPeak = 0.03f;

struct Hint {
  std::string_view title;
  std::string_view message;
};

// The hint of an ending; NoSpeech and TooShort point at the input volume when `peak_level` is below
// kQuietMicPeak.
Hint ending_hint(DictationEnding ending, float peak_level);
std::string_view ending_name(DictationEnding ending);  // "NoSound" ...

}  // namespace talvora_offline_lib::dictation
