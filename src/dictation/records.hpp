#pragma once
// The dictation records that leave the back end: the configuration the front end pushes, the phase
// of the utterance, the snapshot the widget draws, and the JSON form of a dictation error.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/stt/dictation_error.hpp"
#include "util/json.hpp"

namespace talvora_offline_lib::dictation {

using pipeline::stt::DictationError;

enum class DictationMode { tap, push_to_talk };
enum class PasteMode { clipboard_only, auto_paste };
enum class DictationTrigger { shortcut, fn_key };

inline constexpr std::uint64_t kMinSilenceToEndMs = 500;
inline constexpr std::uint64_t kMaxSilenceToEndMs = 3000;

struct DictationConfig {
  DictationMode mode = DictationMode::tap;
  std::uint64_t silence_to_end_ms = 1500;
  PasteMode paste_mode = PasteMode::clipboard_only;
  DictationTrigger trigger = DictationTrigger::shortcut;
  bool operator==(const DictationConfig&) const = default;
};

// `mode` and `silence_to_end_ms` are required; the JSON reader's texts ("missing field `mode`",
// "unknown variant `x`, expected `tap` or `push_to_talk`", "duplicate field `mode`").
Status decode_json(const util::json::Value& v, DictationConfig& out);
nlohmann::ordered_json to_json(const DictationConfig& config);
// `silence_to_end_ms` within 500..3000.
DictationConfig clamped(DictationConfig config);
// "DictationConfig { mode: Tap, silence_to_end_ms: 1500, paste_mode: ClipboardOnly, trigger: Shortcut }"
std::string debug_text(const DictationConfig& config);
std::string_view mode_log_name(DictationMode mode);  // "Tap", "PushToTalk"

enum class DictationPhase { idle, starting, listening, recording, inferring, aborted };
std::string_view phase_name(DictationPhase phase);      // "idle" ...
std::string_view phase_log_name(DictationPhase phase);  // "Idle" ...
// Starting, listening or recording.
bool capturing(DictationPhase phase);
// Capturing or inferring.
bool busy(DictationPhase phase);

struct DictationSnapshot {
  DictationPhase phase = DictationPhase::idle;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t total_speech_ms = 0;
  double buffer_duration_s = 0;
  bool buffer_full = false;
};
nlohmann::ordered_json to_json(const DictationSnapshot& snapshot);

// {"kind":"NotActive"}, {"kind":"MicSpawn","message":"..."},
// {"kind":"TooShort","message":{"total_speech_ms":96,"min_speech_ms":300}}.
nlohmann::ordered_json to_json(const DictationError& error);

}  // namespace talvora_offline_lib::dictation
