/*
 * Turns each settings change into a check of the given value followed by one edit of the shared
 * record. Checks run first, so a refused value never reaches the lock or the disk. The edit is a
 * lambda handed to SettingsState::update, which applies it to a copy under the write lock, makes
 * that copy the record and saves it. An error from a setter can therefore mean two things: the
 * value was refused and nothing changed, or the save failed and the change stays in memory, except
 * for the assistants' access.
 */
#include "settings/setters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/user_file.hpp"

namespace talvora_offline_lib::settings {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::settings";

// Drops the saved record that update returns and passes on only its error. The lambdas may capture
// the setters' parameters by reference because update runs them before it returns.
template <typename F>
Status apply(SettingsState& state, F&& change) {
  TRY(state.update(std::forward<F>(change)));
  return {};
}

// Free text the settings file keeps: each has room for any real value and no more, so an outside
// caller cannot grow the file (and every later save) without bound.
Status check_length(std::string_view field, std::string_view value, std::size_t max_bytes) {
  // The limit is inclusive and counts bytes, not characters: a provider id of 64 bytes passes, one
  // of 65 gives "provider id is too long (65 bytes, at most 64)".
  if (value.size() <= max_bytes) return {};
  return err(fmt::format("{} is too long ({} bytes, at most {})", field, value.size(), max_bytes));
}

}  // namespace

Status set_remote_consent(SettingsState& state, std::string provider_id, bool granted) {
  TRY(check_length("provider id", provider_id, kMaxProviderIdBytes));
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
  // TRY returns early when the save fails, so the line below is logged only for a stored change.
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
  // No device skips the check and is stored as none, which clears an earlier choice.
  if (device) TRY(check_length("mic_device", *device, kMaxDeviceNameBytes));
  return apply(state, [&](AppSettings& s) { s.mic_device = device; });
}

Status set_llm_config(SettingsState& state, LlmConfig config) {
  TRY(std::visit(
      [](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LlmConfig::LocalGguf>) {
          TRY(check_length("model path", c.path, kMaxModelPathBytes));
        } else if constexpr (std::is_same_v<T, LlmConfig::OpenAiCompatible>) {
          TRY(check_length("base_url", c.base_url, kMaxBaseUrlBytes));
          TRY(check_length("model", c.model, kMaxModelNameBytes));
        } else if constexpr (std::is_same_v<T, LlmConfig::Anthropic> || std::is_same_v<T, LlmConfig::Gemini>) {
          TRY(check_length("model", c.model, kMaxModelNameBytes));
        }
        return {};
      },
      config.value));
  return apply(state, [&](AppSettings& s) { s.llm = config; });
}

Status set_assistant_access(SettingsState& state, AssistantAccess access) {
  // Unlike the other settings, update puts the old value back when the save fails.
  return apply(state, [&](AppSettings& s) { s.assistant_access = access; });
}

Status set_pii_profile(SettingsState& state, Profile profile, bool llm_enabled) {
  // Both values go in one update, so no reader or save sees the new profile with the old switch.
  return apply(state, [&](AppSettings& s) {
    s.pii = profile;
    s.pii_llm_enabled = llm_enabled;
  });
}

// Erasing first keeps a label from appearing twice: {"b", "a", "b"} with "b" becomes {"a", "b"}
// when snoozed and {"a"} when not. `label` must not refer to an element of `apps`, since the erase
// moves elements before the label is read again.
void apply_snoozed_app(std::vector<std::string>& apps, const std::string& label, bool snoozed) {
  std::erase(apps, label);
  if (snoozed) apps.push_back(label);
  std::sort(apps.begin(), apps.end());  // std::string compares bytes
}

Result<std::vector<std::string>> set_meeting_snoozed_app(SettingsState& state, std::string label, bool snoozed) {
  TRY(check_length("app label", label, kMaxAppLabelBytes));
  // The list comes from the record this update returned, not from a later read, so another
  // setter's change cannot slip in between. After a failed save the caller gets the error and no
  // list.
  AppSettings saved = TRY(state.update([&](AppSettings& s) { apply_snoozed_app(s.meeting_snoozed_apps, label, snoozed); }));
  return std::move(saved.meeting_snoozed_apps);
}

Status set_meeting_recording_format(SettingsState& state, std::string_view format) {
  // seed_first_run_settings picks from the same two values; keep both places in step.
  if (format != "audio" && format != "video")
    return err(fmt::format("unknown meeting_recording_format: {}", util::text::echo_prefix(format)));
  return apply(state, [&](AppSettings& s) { s.meeting_recording_format = format; });
}

Status set_redact_export_defaults(SettingsState& state, std::string_view marker_style, std::string suffix) {
  if (marker_style != "black_box" && marker_style != "labeled_bracket")
    return err(fmt::format("unknown marker_style {} (expected black_box or labeled_bracket)",
                           util::text::echo_prefix(marker_style)));
  TRY(check_length("suffix", suffix, kMaxRedactionSuffixBytes));
  // The suffix becomes part of every copy's file name: it must not lead out of the chosen folder.
  TRY(util::check_name_part("suffix", suffix));
  return apply(state, [&](AppSettings& s) {
    s.redact_export_default_marker = marker_style;
    s.redact_export_default_suffix = suffix;
  });
}

std::string normalize_paragraph_style(std::string_view style) {
  // The match is exact and case-sensitive, so "Speaker" and an empty style both give "balanced".
  if (style == "sentence" || style == "speaker") return std::string(style);
  return "balanced";
}

Status set_default_paragraph_style(SettingsState& state, std::string_view style) {
  std::string stored = normalize_paragraph_style(style);
  return apply(state, [&](AppSettings& s) { s.default_paragraph_style = stored; });
}

Status set_asr_engine(SettingsState& state, std::string_view engine) {
  if (engine != "whisper" && engine != "parakeet")
    return err(fmt::format("unknown speech engine {}", util::text::echo_prefix(engine)));
  return apply(state, [&](AppSettings& s) { s.asr_engine = engine; });
}

}  // namespace talvora_offline_lib::settings
