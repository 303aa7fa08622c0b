#include "settings/setters.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/log.hpp"

namespace talvora_offline_lib::settings {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::settings";

template <typename F>
Status apply(SettingsState& state, F&& change) {
  TRY(state.update(std::forward<F>(change)));
  return {};
}

}  // namespace

Status set_remote_consent(SettingsState& state, std::string provider_id, bool granted) {
  return apply(state, [&](AppSettings& s) { insert_remote_consent(s.analyze.remote_consent, provider_id, granted); });
}

Status set_analyze_settings(SettingsState& state, const AnalyzeSwitches& sw) {
  return apply(state, [&](AppSettings& s) {
    s.analyze.auto_short_jobs = sw.auto_short_jobs;
    s.analyze.auto_long_jobs = sw.auto_long_jobs;
    s.analyze.vocab_extraction = sw.vocab_extraction;
    s.analyze.speaker_auto_labeling = sw.speaker_auto_labeling;
    s.analyze.auto_add_corrections_to_vocab = sw.auto_add_corrections_to_vocab;
  });
}

Status set_auto_embed(SettingsState& state, bool enabled) {
  return apply(state, [&](AppSettings& s) { s.auto_embed = enabled; });
}

Status set_auto_update_enabled(SettingsState& state, bool enabled) {
  TRY(apply(state, [&](AppSettings& s) { s.auto_update_enabled = enabled; }));
  TLOG_INFO(kLogTarget, "auto_update_enabled changed; restart required to take effect", {"enabled", enabled});
  return {};
}

Status set_meeting_recording_full_hd(SettingsState& state, bool enabled) {
  return apply(state, [&](AppSettings& s) { s.meeting_recording_full_hd = enabled; });
}

Status set_meeting_detection(SettingsState& state, bool enabled) {
  return apply(state, [&](AppSettings& s) { s.meeting_detection = enabled; });
}

Status set_mic_device(SettingsState& state, std::optional<std::string> device) {
  return apply(state, [&](AppSettings& s) { s.mic_device = device; });
}

Status set_llm_config(SettingsState& state, LlmConfig config) {
  return apply(state, [&](AppSettings& s) { s.llm = config; });
}

Status set_assistant_access(SettingsState& state, AssistantAccess access) {
  return apply(state, [&](AppSettings& s) { s.assistant_access = access; });
}

Status set_pii_profile(SettingsState& state, Profile profile, bool llm_enabled) {
  return apply(state, [&](AppSettings& s) {
    s.pii = profile;
    s.pii_llm_enabled = llm_enabled;
  });
}

void apply_snoozed_app(std::vector<std::string>& apps, const std::string& label, bool snoozed) {
  std::erase(apps, label);
  if (snoozed) apps.push_back(label);
  std::sort(apps.begin(), apps.end());  // std::string compares bytes
}

Result<std::vector<std::string>> set_meeting_snoozed_app(SettingsState& state, std::string label, bool snoozed) {
  AppSettings saved = TRY(state.update([&](AppSettings& s) { apply_snoozed_app(s.meeting_snoozed_apps, label, snoozed); }));
  return std::move(saved.meeting_snoozed_apps);
}

Status set_meeting_recording_format(SettingsState& state, std::string_view format) {
  if (format != "audio" && format != "video") return err(fmt::format("unknown meeting_recording_format: {}", format));
  return apply(state, [&](AppSettings& s) { s.meeting_recording_format = format; });
}

Status set_redact_export_defaults(SettingsState& state, std::string_view marker_style, std::string suffix) {
  if (marker_style != "black_box" && marker_style != "labeled_bracket")
    return err(fmt::format("unknown marker_style {} (expected black_box or labeled_bracket)", marker_style));
  return apply(state, [&](AppSettings& s) {
    s.redact_export_default_marker = marker_style;
    s.redact_export_default_suffix = suffix;
  });
}

std::string normalize_paragraph_style(std::string_view style) {
  if (style == "sentence" || style == "speaker") return std::string(style);
  return "balanced";
}

Status set_default_paragraph_style(SettingsState& state, std::string_view style) {
  std::string stored = normalize_paragraph_style(style);
  return apply(state, [&](AppSettings& s) { s.default_paragraph_style = stored; });
}

Status set_asr_engine(SettingsState& state, std::string_view engine) {
  if (engine != "whisper" && engine != "parakeet") return err(fmt::format("unknown speech engine {}", engine));
  return apply(state, [&](AppSettings& s) { s.asr_engine = engine; });
}

}  // namespace talvora_offline_lib::settings
