#pragma once
// AppSettings: every user preference the back end needs, persisted as settings.json. Consumers never
// hold the record: they take a copy from SettingsState (settings_state.hpp).
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/llm_config.hpp"
#include "settings/pii_profile.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::settings {

// Provider id -> consent to send transcripts to that remote provider.
using RemoteConsent = std::map<std::string, bool, std::less<>>;

struct AnalyzeSettings {
  bool auto_short_jobs = false;
  bool auto_long_jobs = false;
  bool vocab_extraction = true;
  bool speaker_auto_labeling = true;
  RemoteConsent remote_consent;
  float min_vocab_confidence = 0.5f;
  float min_speaker_confidence = 0.6f;
  bool auto_add_corrections_to_vocab = false;
  bool operator==(const AnalyzeSettings&) const = default;
};

// Sets one provider's consent, replacing an earlier value.
void insert_remote_consent(RemoteConsent& consent, std::string provider_id, bool granted);

enum class EditProfile { verbatim, clean };
inline constexpr std::array<std::string_view, 2> kEditProfileNames{"verbatim", "clean"};

// What AI assistants may reach.
struct AssistantAccess {
  bool enabled = false;
  std::vector<std::string> folder_ids;
  bool all_folders = false;
  bool unfiled = false;
  EditProfile edit_profile = EditProfile::verbatim;
  bool meeting_follow_up = false;
  std::string follow_up_command;
  bool operator==(const AssistantAccess&) const = default;
};

// Field order is the key order of settings.json. The string fields hold whatever the file holds;
// their value sets are enforced by the setters and interpreted by the consumers.
struct AppSettings {
  LlmConfig llm;  // bundled_qwen
  bool auto_embed = true;
  AnalyzeSettings analyze;
  std::string redact_export_default_marker = "black_box";  // or "labeled_bracket"
  std::string redact_export_default_suffix = "_redacted";
  Profile pii = default_pii_profile();
  bool pii_llm_enabled = true;
  bool meeting_detection = true;
  std::vector<std::string> meeting_snoozed_apps;
  std::string meeting_recording_format = "audio";  // or "video"
  std::optional<std::string> mic_device;
  bool meeting_recording_full_hd = false;
  bool auto_update_enabled = false;  // read once at start-up
  std::string diarization_engine = "sortformer";
  std::string asr_engine = "whisper";  // or "parakeet"
  std::string default_paragraph_style = "balanced";  // "sentence", "balanced" or "speaker"
  bool tray_hint_shown = false;
  AssistantAccess assistant_access;
  bool operator==(const AppSettings&) const = default;
};

Status decode_json(const json::Value& v, AnalyzeSettings& out);
Status decode_json(const json::Value& v, EditProfile& out);
Status decode_json(const json::Value& v, AssistantAccess& out);
Status decode_json(const json::Value& v, AppSettings& out);

// Parses the bytes of a settings file: one JSON object; missing keys take their defaults,
// unrecognised keys are skipped; a repeated known key, a wrong type or an unknown enumeration name
// rejects the whole document with the reader's message.
Result<AppSettings> read_app_settings(std::string_view bytes);

// The bytes of settings.json: pretty-printed, keys in declaration order at every level, no line
// break at the end. Fails only for a local model path that is not UTF-8.
Result<std::string> write_app_settings(const AppSettings& settings);

// The same content as a tree (for commands that answer with settings).
nlohmann::ordered_json to_ordered_json(const AnalyzeSettings& analyze);
nlohmann::ordered_json to_ordered_json(const AssistantAccess& access);
nlohmann::ordered_json to_ordered_json(const AppSettings& settings);

}  // namespace talvora_offline_lib::settings
