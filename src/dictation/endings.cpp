/*
 * Turns an early ending of a dictation into the hint shown to the user and into its plain name,
 * with two independent switches that return views of string literals and so need no owner.
 */
#include "dictation/endings.hpp"

namespace talvora_offline_lib::dictation {

Hint ending_hint(DictationEnding ending, float peak_level) {
  constexpr std::string_view kQuiet = "Mic is very quiet: raise Input volume in Sound settings";
  // The comparison is strict: a peak of 0.029 counts as quiet, 0.03 does not.
  const bool quiet = peak_level < kQuietMicPeak;
  switch (ending) {
    case DictationEnding::NoSound:
      return {"No sound from the microphone", "Check Privacy & Security \u2192 Microphone in System Settings"};
    case DictationEnding::StoppedBeforeSound:
      return {"Stopped before the mic was ready", "Wait for \u201cListening\u201d, then talk"};
    case DictationEnding::NoSpeech:
      return {"Didn't hear any speech", quiet ? kQuiet : "Press the shortcut, then talk"};
    case DictationEnding::TooShort:
      return {"Didn't catch that", quiet ? kQuiet : "Try speaking a little longer"};
    case DictationEnding::MicStopped:
      return {"The microphone stopped", "Check that it is still connected"};
  }
  // Reached for a value outside the listed endings, which yields an empty title and message;
  // without a default case, a compiler can warn when a new ending is not handled.
  return {};
}

std::string_view ending_name(DictationEnding ending) {
  switch (ending) {
    case DictationEnding::NoSound: return "NoSound";
    case DictationEnding::StoppedBeforeSound: return "StoppedBeforeSound";
    case DictationEnding::NoSpeech: return "NoSpeech";
    case DictationEnding::TooShort: return "TooShort";
    case DictationEnding::MicStopped: return "MicStopped";
  }
  return "";
}

}  // namespace talvora_offline_lib::dictation
