/*
 * Reads settings.json into an AppSettings record and writes it back. Reading is driven by
 * constexpr tables that pair a JSON key with a member, with a decode_json overload for each nested
 * record and enumeration. AnalyzeSettings uses its table in both directions, while AssistantAccess
 * and AppSettings are written key by key. A new field in either of those two therefore needs a
 * table entry and a line in the writer. read_app_settings and write_app_settings are the entry
 * points for whole files.
 */
#include "settings/app_settings.hpp"

#include <nlohmann/json.hpp>

#include "util/json_fields.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::settings {

// Uses insert_or_assign because a plain insert keeps the value already stored: withdrawing consent
// for a provider held as true would then leave it true.
void insert_remote_consent(RemoteConsent& consent, std::string provider_id, bool granted) {
  consent.insert_or_assign(std::move(provider_id), granted);
}

// Serves decode_json and to_ordered_json alike, so one entry here covers reading and writing. Keep
// the entries in declaration order, the key order the header promises for settings.json.
constexpr auto kAnalyzeSettingsFields = json::fields<AnalyzeSettings>(
    "struct AnalyzeSettings", json::defaulted("auto_short_jobs", &AnalyzeSettings::auto_short_jobs),
    json::defaulted("auto_long_jobs", &AnalyzeSettings::auto_long_jobs),
    json::defaulted("vocab_extraction", &AnalyzeSettings::vocab_extraction),
    json::defaulted("speaker_auto_labeling", &AnalyzeSettings::speaker_auto_labeling),
    // A repeated provider id: the later value wins.
    json::defaulted("remote_consent", &AnalyzeSettings::remote_consent),
    json::defaulted("min_vocab_confidence", &AnalyzeSettings::min_vocab_confidence),
    json::defaulted("min_speaker_confidence", &AnalyzeSettings::min_speaker_confidence),
    json::defaulted("auto_add_corrections_to_vocab", &AnalyzeSettings::auto_add_corrections_to_vocab));

Status decode_json(const json::Value& v, AnalyzeSettings& out) {
  return json::decode_fields(v, out, kAnalyzeSettingsFields);
}

// Names and enumerators are paired by position: "clean" sits at index 1 and so stands for
// EditProfile::clean. Reordering one list without the other changes the meaning of stored files.
Status decode_json(const json::Value& v, EditProfile& out) {
  return json::decode_enum(v, out, kEditProfileNames, "enum EditProfile");
}

// Decoded through the table; written by hand below (the edit profile by name).
constexpr auto kAssistantAccessFields =
    json::fields<AssistantAccess>("struct AssistantAccess", json::defaulted("enabled", &AssistantAccess::enabled),
                                  json::defaulted("folder_ids", &AssistantAccess::folder_ids),
                                  json::defaulted("all_folders", &AssistantAccess::all_folders),
                                  json::defaulted("unfiled", &AssistantAccess::unfiled),
                                  json::defaulted("edit_profile", &AssistantAccess::edit_profile),
                                  json::defaulted("meeting_follow_up", &AssistantAccess::meeting_follow_up),
                                  json::defaulted("follow_up_command", &AssistantAccess::follow_up_command));

Status decode_json(const json::Value& v, AssistantAccess& out) {
  return json::decode_fields(v, out, kAssistantAccessFields);
}

// The writer below stays by hand: it writes the enumerations by name and the nested records their
// own way.
constexpr auto kAppSettingsFields = json::fields<AppSettings>(
    "struct AppSettings", json::defaulted("llm", &AppSettings::llm),
    json::defaulted("auto_embed", &AppSettings::auto_embed), json::defaulted("analyze", &AppSettings::analyze),
    json::defaulted("redact_export_default_marker", &AppSettings::redact_export_default_marker),
    json::defaulted("redact_export_default_suffix", &AppSettings::redact_export_default_suffix),
    json::defaulted("pii", &AppSettings::pii), json::defaulted("pii_llm_enabled", &AppSettings::pii_llm_enabled),
    json::defaulted("meeting_detection", &AppSettings::meeting_detection),
    json::defaulted("meeting_snoozed_apps", &AppSettings::meeting_snoozed_apps),
    json::defaulted("meeting_recording_format", &AppSettings::meeting_recording_format),
    json::optional("mic_device", &AppSettings::mic_device),
    json::defaulted("meeting_recording_full_hd", &AppSettings::meeting_recording_full_hd),
    json::defaulted("auto_update_enabled", &AppSettings::auto_update_enabled),
    json::defaulted("diarization_engine", &AppSettings::diarization_engine),
    json::defaulted("asr_engine", &AppSettings::asr_engine),
    json::defaulted("default_paragraph_style", &AppSettings::default_paragraph_style),
    json::defaulted("tray_hint_shown", &AppSettings::tray_hint_shown),
    json::defaulted("assistant_access", &AppSettings::assistant_access));

Status decode_json(const json::Value& v, AppSettings& out) { return json::decode_fields(v, out, kAppSettingsFields); }

Result<AppSettings> read_app_settings(std::string_view bytes) { return json::decode_text<AppSettings>(bytes); }

// The members are switches, numbers and a map, with no enumeration to spell out, so the table is
// enough to write the record.
nlohmann::ordered_json to_ordered_json(const AnalyzeSettings& a) {
  return json::encode_fields(a, kAnalyzeSettingsFields);
}

// An ordered_json object keeps its keys in insertion order, so the sequence of assignments is the
// key order of the output.
nlohmann::ordered_json to_ordered_json(const AssistantAccess& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = a.enabled;
  j["folder_ids"] = a.folder_ids;
  j["all_folders"] = a.all_folders;
  j["unfiled"] = a.unfiled;
  // Assigned directly, the enumeration would be stored as its number. The name keeps the value
  // readable by decode_json, so EditProfile::clean becomes "clean" and not 1.
  j["edit_profile"] = json::enum_name(a.edit_profile, kEditProfileNames);
  j["meeting_follow_up"] = a.meeting_follow_up;
  j["follow_up_command"] = a.follow_up_command;
  return j;
}

// Must name the same keys as kAppSettingsFields. A field left out here would still be read from an
// existing file, but the next write would drop it and the following read would fall back to its
// default.
nlohmann::ordered_json to_ordered_json(const AppSettings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The llm and pii members have to_ordered_json overloads of their own, declared with their
  // types, and each gives a nested object under its key.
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
  // With no device chosen the key stays in the file with the value null, since a
  // default-constructed JSON value is null. Both arms are spelled as ordered_json so that the
  // conditional has a single type.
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

// Validation comes before any text is built, so a refused record yields only the error.
Result<std::string> write_app_settings(const AppSettings& settings) {
  // get_if gives a null pointer when another provider is active, so a record with BundledQwen, for
  // example, goes straight to formatting.
  if (const auto* local = std::get_if<LlmConfig::LocalGguf>(&settings.llm.value)) {
    // File paths can hold arbitrary bytes on some systems, while JSON text has to be valid
    // Unicode. Refusing here gives the caller a message that names the path as the cause.
    if (!util::is_valid_utf8(local->path)) return err("path contains invalid UTF-8 characters");
  }
  return json::to_pretty(to_ordered_json(settings));
}

}  // namespace talvora_offline_lib::settings
