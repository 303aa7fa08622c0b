/*
 * Converts the dictation records to JSON and log text and reads the configuration back from JSON.
 * The name tables serve both directions for the configuration, so what to_json writes for an enum
 * is the spelling decode_json accepts. Nothing here holds state or takes a lock; the phase tests
 * answer only for the value they are given.
 */
#include "dictation/records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <variant>

namespace talvora_offline_lib::dictation {
namespace {

using Json = nlohmann::ordered_json;

// Each table is indexed by the enumerator's numeric value, so its order must follow the enum:
// push_to_talk is 1 and reads kModeNames[1]. An enumerator added without a name here would index
// past the end.
constexpr std::array<std::string_view, 2> kModeNames = {"tap", "push_to_talk"};
constexpr std::array<std::string_view, 2> kPasteNames = {"clipboard_only", "auto_paste"};
constexpr std::array<std::string_view, 2> kTriggerNames = {"shortcut", "fn_key"};
constexpr std::array<std::string_view, 6> kPhaseNames = {"idle",      "starting",  "listening",
                                                         "recording", "inferring", "aborted"};
constexpr std::array<std::string_view, 6> kPhaseLogNames = {"Idle",      "Starting",  "Listening",
                                                            "Recording", "Inferring", "Aborted"};

}  // namespace

Status decode_json(const util::json::Value& v, DictationConfig& out) {
  util::json::RecordReader r(v, "struct DictationConfig", {"mode", "silence_to_end_ms", "paste_mode", "trigger"});
  // Decoding fills a local that starts with the member defaults; out is assigned only after
  // finish() succeeds, so a failed decode leaves the caller's configuration untouched.
  DictationConfig c;
  TRY(r.required("mode", c.mode, [](const util::json::Value& x) -> Result<DictationMode> {
    DictationMode m{};
    TRY(util::json::decode_enum(x, m, kModeNames, "enum DictationMode"));
    return m;
  }));
  TRY(r.required("silence_to_end_ms", c.silence_to_end_ms));
  TRY(r.defaulted("paste_mode", c.paste_mode, [](const util::json::Value& x) -> Result<PasteMode> {
    PasteMode m{};
    TRY(util::json::decode_enum(x, m, kPasteNames, "enum PasteMode"));
    return m;
  }));
  TRY(r.defaulted("trigger", c.trigger, [](const util::json::Value& x) -> Result<DictationTrigger> {
    DictationTrigger t{};
    TRY(util::json::decode_enum(x, t, kTriggerNames, "enum DictationTrigger"));
    return t;
  }));
  TRY(r.finish());
  out = c;
  return {};
}

Json to_json(const DictationConfig& c) {
  Json j = Json::object();
  j["mode"] = kModeNames[static_cast<std::size_t>(c.mode)];
  j["silence_to_end_ms"] = c.silence_to_end_ms;
  j["paste_mode"] = kPasteNames[static_cast<std::size_t>(c.paste_mode)];
  j["trigger"] = kTriggerNames[static_cast<std::size_t>(c.trigger)];
  return j;
}

// decode_json does not apply these bounds, so a decoded value can lie outside them until it passes
// through here: 200 becomes 500, 10000 becomes 3000.
DictationConfig clamped(DictationConfig c) {
  c.silence_to_end_ms = std::clamp(c.silence_to_end_ms, kMinSilenceToEndMs, kMaxSilenceToEndMs);
  return c;
}

std::string_view mode_log_name(DictationMode mode) { return mode == DictationMode::tap ? "Tap" : "PushToTalk"; }

std::string debug_text(const DictationConfig& c) {
  // Doubled braces are fmt's escape for one literal brace.
  return fmt::format("DictationConfig {{ mode: {}, silence_to_end_ms: {}, paste_mode: {}, trigger: {} }}",
                     mode_log_name(c.mode), c.silence_to_end_ms,
                     c.paste_mode == PasteMode::clipboard_only ? "ClipboardOnly" : "AutoPaste",
                     c.trigger == DictationTrigger::shortcut ? "Shortcut" : "FnKey");
}

std::string_view phase_name(DictationPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }
std::string_view phase_log_name(DictationPhase phase) { return kPhaseLogNames[static_cast<std::size_t>(phase)]; }

bool capturing(DictationPhase phase) {
  return phase == DictationPhase::starting || phase == DictationPhase::listening || phase == DictationPhase::recording;
}
// Inferring is busy but not capturing: the listening loop stops, yet a new start is refused. Idle
// and aborted are neither, so a session can start from both.
bool busy(DictationPhase phase) { return capturing(phase) || phase == DictationPhase::inferring; }

Json to_json(const DictationSnapshot& s) {
  Json j = Json::object();
  j["phase"] = phase_name(s.phase);
  j["elapsed_ms"] = s.elapsed_ms;
  j["total_speech_ms"] = s.total_speech_ms;
  j["buffer_duration_s"] = s.buffer_duration_s;
  j["buffer_full"] = s.buffer_full;
  return j;
}

Json to_json(const DictationError& e) {
  Json j = Json::object();
  j["kind"] = e.name();
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // TooShort carries two numbers, so its message is an object. Other kinds with a message
        // member give that directly, and kinds without one leave the key out.
        if constexpr (std::is_same_v<K, DictationError::TooShort>) {
          Json m = Json::object();
          m["total_speech_ms"] = k.total_speech_ms;
          m["min_speech_ms"] = k.min_speech_ms;
          j["message"] = std::move(m);
        } else if constexpr (requires { k.message; }) {
          j["message"] = k.message;
        }
      },
      e.kind);
  return j;
}

}  // namespace talvora_offline_lib::dictation
