#include "settings/app_settings.hpp"

#include <nlohmann/json.hpp>

#include "util/unicode.hpp"

namespace talvora_offline_lib::settings {

void insert_remote_consent(RemoteConsent& consent, std::string provider_id, bool granted) {
  consent.insert_or_assign(std::move(provider_id), granted);
}

Status decode_json(const json::Value& v, AnalyzeSettings& out) {
  json::RecordReader r(v, "struct AnalyzeSettings",
                       {"auto_short_jobs", "auto_long_jobs", "vocab_extraction", "speaker_auto_labeling", "remote_consent",
                        "min_vocab_confidence", "min_speaker_confidence", "auto_add_corrections_to_vocab"});
  AnalyzeSettings a;
  TRY(r.defaulted("auto_short_jobs", a.auto_short_jobs));
  TRY(r.defaulted("auto_long_jobs", a.auto_long_jobs));
  TRY(r.defaulted("vocab_extraction", a.vocab_extraction));
  TRY(r.defaulted("speaker_auto_labeling", a.speaker_auto_labeling));
  TRY(r.defaulted("remote_consent", a.remote_consent));  // a repeated provider id: the later value wins
  TRY(r.defaulted("min_vocab_confidence", a.min_vocab_confidence));
  TRY(r.defaulted("min_speaker_confidence", a.min_speaker_confidence));
  TRY(r.defaulted("auto_add_corrections_to_vocab", a.auto_add_corrections_to_vocab));
  TRY(r.finish());
  out = std::move(a);
  return {};
}

Status decode_json(const json::Value& v, EditProfile& out) {
  return json::decode_enum(v, out, kEditProfileNames, "enum EditProfile");
}

Status decode_json(const json::Value& v, AssistantAccess& out) {
  json::RecordReader r(v, "struct AssistantAccess",
                       {"enabled", "folder_ids", "all_folders", "unfiled", "edit_profile", "meeting_follow_up",
                        "follow_up_command"});
  AssistantAccess a;
  TRY(r.defaulted("enabled", a.enabled));
  TRY(r.defaulted("folder_ids", a.folder_ids));
  TRY(r.defaulted("all_folders", a.all_folders));
  TRY(r.defaulted("unfiled", a.unfiled));
  TRY(r.defaulted("edit_profile", a.edit_profile));
  TRY(r.defaulted("meeting_follow_up", a.meeting_follow_up));
  TRY(r.defaulted("follow_up_command", a.follow_up_command));
  TRY(r.finish());
  out = std::move(a);
  return {};
}

Status decode_json(const json::Value& v, AppSettings& out) {
  json::RecordReader r(v, "struct AppSettings",
                       {"llm", "auto_embed", "analyze", "redact_export_default_marker", "redact_export_default_suffix",
                        "pii", "pii_llm_enabled", "meeting_detection", "meeting_snoozed_apps", "meeting_recording_format",
                        "mic_device", "meeting_recording_full_hd", "auto_update_enabled", "diarization_engine",
                        "asr_engine", "default_paragraph_style", "tray_hint_shown", "assistant_access"});
  AppSettings s;
  TRY(r.defaulted("llm", s.llm));
  TRY(r.defaulted("auto_embed", s.auto_embed));
  TRY(r.defaulted("analyze", s.analyze));
  TRY(r.defaulted("redact_export_default_marker", s.redact_export_default_marker));
  TRY(r.defaulted("redact_export_default_suffix", s.redact_export_default_suffix));
  TRY(r.defaulted("pii", s.pii));
  TRY(r.defaulted("pii_llm_enabled", s.pii_llm_enabled));
  TRY(r.defaulted("meeting_detection", s.meeting_detection));
  TRY(r.defaulted("meeting_snoozed_apps", s.meeting_snoozed_apps));
  TRY(r.defaulted("meeting_recording_format", s.meeting_recording_format));
  TRY(r.optional("mic_device", s.mic_device));
  TRY(r.defaulted("meeting_recording_full_hd", s.meeting_recording_full_hd));
  TRY(r.defaulted("auto_update_enabled", s.auto_update_enabled));
  TRY(r.defaulted("diarization_engine", s.diarization_engine));
  TRY(r.defaulted("asr_engine", s.asr_engine));
  TRY(r.defaulted("default_paragraph_style", s.default_paragraph_style));
  TRY(r.defaulted("tray_hint_shown", s.tray_hint_shown));
  TRY(r.defaulted("assistant_access", s.assistant_access));
  TRY(r.finish());
  out = std::move(s);
  return {};
}

Result<AppSettings> read_app_settings(std::string_view bytes) { return json::decode_text<AppSettings>(bytes); }

nlohmann::ordered_json to_ordered_json(const AnalyzeSettings& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["auto_short_jobs"] = a.auto_short_jobs;
  j["auto_long_jobs"] = a.auto_long_jobs;
  j["vocab_extraction"] = a.vocab_extraction;
  j["speaker_auto_labeling"] = a.speaker_auto_labeling;
  auto consent = nlohmann::ordered_json::object();
  for (const auto& [provider, granted] : a.remote_consent) consent[provider] = granted;
  j["remote_consent"] = std::move(consent);
  j["min_vocab_confidence"] = json::widen_f32(a.min_vocab_confidence);
  j["min_speaker_confidence"] = json::widen_f32(a.min_speaker_confidence);
  j["auto_add_corrections_to_vocab"] = a.auto_add_corrections_to_vocab;
  return j;
}

nlohmann::ordered_json to_ordered_json(const AssistantAccess& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = a.enabled;
  j["folder_ids"] = a.folder_ids;
  j["all_folders"] = a.all_folders;
  j["unfiled"] = a.unfiled;
  j["edit_profile"] = json::enum_name(a.edit_profile, kEditProfileNames);
  j["meeting_follow_up"] = a.meeting_follow_up;
  j["follow_up_command"] = a.follow_up_command;
  return j;
}

nlohmann::ordered_json to_ordered_json(const AppSettings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["llm"] = to_ordered_json(s.llm);
  j["auto_embed"] = s.auto_embed;
  j["analyze"] = to_ordered_json(s.analyze);
  j["redact_export_default_marker"] = s.redact_export_default_marker;
  j["redact_export_default_suffix"] = s.redact_export_default_suffix;
  j["pii"] = to_ordered_json(s.pii);
  j["pii_llm_enabled"] = s.pii_llm_enabled;
  j["meeting_detection"] = s.meeting_detection;
  j["meeting_snoozed_apps"] = s.meeting_snoozed_apps;
  j["meeting_recording_format"] = s.meeting_recording_format;
  j["mic_device"] = s.mic_device ? nlohmann::ordered_json(*s.mic_device) : nlohmann::ordered_json();
  j["meeting_recording_full_hd"] = s.meeting_recording_full_hd;
  j["auto_update_enabled"] = s.auto_update_enabled;
  j["diarization_engine"] = s.diarization_engine;
  j["asr_engine"] = s.asr_engine;
  j["default_paragraph_style"] = s.default_paragraph_style;
  j["tray_hint_shown"] = s.tray_hint_shown;
  j["assistant_access"] = to_ordered_json(s.assistant_access);
  return j;
}

Result<std::string> write_app_settings(const AppSettings& settings) {
  if (const auto* local = std::get_if<LlmConfig::LocalGguf>(&settings.llm.value)) {
    if (!util::is_valid_utf8(local->path)) return err("path contains invalid UTF-8 characters");
  }
  return json::to_pretty(to_ordered_json(settings));
}

}  // namespace talvora_offline_lib::settings
