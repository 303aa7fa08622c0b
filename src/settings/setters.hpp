#pragma once
// The settings changes behind the settings commands. Each refuses a value outside its key's value
// set before taking the lock, then follows SettingsState::update; on failure it returns the save's
// error text unchanged and nothing changes. The commands add their own after-save effects (rebuild
// the language-model provider, start or stop the bridge, tell meeting detection ...).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_settings.hpp"
#include "settings/settings_state.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::settings {

// The longest free-text values the setters store ("{field} is too long ({n} bytes, at most {max})").
inline constexpr std::size_t kMaxProviderIdBytes = 64;
inline constexpr std::size_t kMaxDeviceNameBytes = 512;
inline constexpr std::size_t kMaxAppLabelBytes = 256;
inline constexpr std::size_t kMaxRedactionSuffixBytes = 64;
inline constexpr std::size_t kMaxModelPathBytes = 4096;
inline constexpr std::size_t kMaxBaseUrlBytes = 2048;
inline constexpr std::size_t kMaxModelNameBytes = 256;

Status set_remote_consent(SettingsState& state, std::string provider_id, bool granted);

// The five switches of the analysis settings; the consent map and the thresholds stay.
struct AnalyzeSwitches {
  bool auto_short_jobs = false;
  bool auto_long_jobs = false;
  bool vocab_extraction = true;
  bool speaker_auto_labeling = true;
  bool auto_add_corrections_to_vocab = false;
};
Status set_analyze_settings(SettingsState& state, const AnalyzeSwitches& switches);

Status set_auto_embed(SettingsState& state, bool enabled);
Status set_auto_update_enabled(SettingsState& state, bool enabled);  // takes effect at the next start
Status set_meeting_recording_full_hd(SettingsState& state, bool enabled);
Status set_meeting_detection(SettingsState& state, bool enabled);
Status set_mic_device(SettingsState& state, std::optional<std::string> device);

// The caller has checked the configuration (the provider subsystem's rules) before.
Status set_llm_config(SettingsState& state, LlmConfig config);
Status set_assistant_access(SettingsState& state, AssistantAccess access);
// The caller has prepared the profile (the personal-data subsystem's rules) before.
Status set_pii_profile(SettingsState& state, Profile profile, bool llm_enabled);

// Every copy of `label` removed, `label` appended when snoozed, sorted by bytes.
void apply_snoozed_app(std::vector<std::string>& apps, const std::string& label, bool snoozed);
// Returns the new list, for meeting detection.
Result<std::vector<std::string>> set_meeting_snoozed_app(SettingsState& state, std::string label, bool snoozed);

// "audio" or "video", else "unknown meeting_recording_format: {}".
Status set_meeting_recording_format(SettingsState& state, std::string_view format);
// Marker "black_box" or "labeled_bracket", else "unknown marker_style {} (expected black_box or
// labeled_bracket)"; a suffix that could name another folder is refused (util::check_name_part),
// else it is stored as given.
Status set_redact_export_defaults(SettingsState& state, std::string_view marker_style, std::string suffix);

// "sentence" and "speaker" as such, anything else as "balanced"; nothing is refused.
std::string normalize_paragraph_style(std::string_view style);
Status set_default_paragraph_style(SettingsState& state, std::string_view style);

// "whisper" or "parakeet", else "unknown speech engine {}".
Status set_asr_engine(SettingsState& state, std::string_view engine);

}  // namespace talvora_offline_lib::settings
