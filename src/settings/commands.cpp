/*
 * Connects named front-end commands to the settings setters. A handler decodes its arguments into
 * a small request record or a single value, passes that to a setter on the shared SettingsState,
 * and answers with JSON null or with the analysis settings as stored. TRY returns the first
 * failure at once, so a request that does not decode never reaches a setter. The decoder factories
 * near the top hold the common request shapes, and register_commands ties the handlers to their
 * names.
 */
#include "settings/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "settings/setters.hpp"
#include "settings/settings_state.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::settings {
namespace {

using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;


// Decodes the `request` argument with `decode`; a failure is the dispatcher's invalid-args text.
template <typename F>
auto decode_request(const CommandArgs& args, F decode) -> decltype(decode(std::declval<const json::Value&>())) {
  // The argument is fetched as a raw JSON value first, which separates two failures: a failed
  // fetch returns its own error, while a failed decode is reworded below to name the argument.
  const json::Value v = TRY(args.get<json::Value>("request"));
  auto decoded = decode(v);
  if (!decoded) return err(args.invalid_args("request", decoded.error()));
  return decoded;
}

// The records whose one field is `enabled`.
auto enabled_request(std::string_view record) {
  // The closure copies the view, not the characters behind it, so the record name must outlive the
  // closure. The callers here pass string literals, which last for the whole run.
  return [record](const json::Value& v) -> Result<bool> {
    // Names the record for the reader's messages, for example "struct SetAutoEmbedRequest". It is
    // declared ahead of the reader and so is destroyed after it.
    const std::string expected = fmt::format("struct {}", record);
    json::RecordReader r(v, expected, {"enabled"});
    bool enabled = false;
    TRY(r.required("enabled", enabled));
    // Comes after the field has been read, and its failure rejects the request even when the value
    // itself was good.
    TRY(r.finish());
    return enabled;
  };
}

// The records whose one field is a text.
auto text_request(std::string_view record, std::string_view field) {
  // Only the shape is checked here: any string passes, the empty one included. Whether the text is
  // an accepted style or engine is left to the setter.
  return [record, field](const json::Value& v) -> Result<std::string> {
    const std::string expected = fmt::format("struct {}", record);
    json::RecordReader r(v, expected, {field});
    std::string text;
    TRY(r.required(field, text));
    TRY(r.finish());
    return text;
  };
}

// Both keys are required by the table below, so the false in `granted` is just a starting value
// and never stands in for a missing key.
struct RemoteConsentRequest {
  std::string provider_id;
  bool granted = false;
};
constexpr auto kRemoteConsentFields = json::fields<RemoteConsentRequest>(
    "struct SetRemoteConsentRequest", json::required("provider_id", &RemoteConsentRequest::provider_id),
    json::required("granted", &RemoteConsentRequest::granted));

// `auto_add_corrections_to_vocab` absent means off (the member's default), whatever was stored.
constexpr auto kAnalyzeSwitchesFields = json::fields<AnalyzeSwitches>(
    "struct SetAnalyzeSettingsRequest", json::required("auto_short_jobs", &AnalyzeSwitches::auto_short_jobs),
    json::required("auto_long_jobs", &AnalyzeSwitches::auto_long_jobs),
    json::required("vocab_extraction", &AnalyzeSwitches::vocab_extraction),
    json::required("speaker_auto_labeling", &AnalyzeSwitches::speaker_auto_labeling),
    json::defaulted("auto_add_corrections_to_vocab", &AnalyzeSwitches::auto_add_corrections_to_vocab));

struct RedactExportDefaultsRequest {
  std::string marker_style;
  std::string suffix;
};
constexpr auto kRedactExportDefaultsFields = json::fields<RedactExportDefaultsRequest>(
    "struct SetRedactExportDefaultsRequest", json::required("marker_style", &RedactExportDefaultsRequest::marker_style),
    json::required("suffix", &RedactExportDefaultsRequest::suffix));

// A decoder for `decode_request` that reads the record `table` describes.
template <typename R, typename Table>
auto table_request(const Table& table) {
  // The table is captured by reference, so it has to outlive the decoder. The tables passed in are
  // constexpr objects at namespace scope; a table local to a function that returned the decoder
  // would leave it dangling.
  return [&table](const json::Value& v) -> Result<R> {
    // Starts from the member defaults, which is what a defaulted field keeps when its key is
    // absent.
    R out;
    TRY(json::decode_fields(v, out, table));
    return out;
  };
}

// Dereferences without a test, so the application state must have its settings in place before a
// command runs.
SettingsState& settings_of(app::AppState& state) { return *state.settings; }

Result<Json> set_remote_consent_command(const CommandArgs& args, app::AppState& state) {
  auto request = TRY(decode_request(args, table_request<RemoteConsentRequest>(kRemoteConsentFields)));
  // Moving provider_id leaves the separate member `granted` untouched, so the order in which the
  // arguments are evaluated does not matter.
  TRY(set_remote_consent(settings_of(state), std::move(request.provider_id), request.granted));
  return Json(nullptr);
}

Result<Json> set_analyze_settings_command(const CommandArgs& args, app::AppState& state) {
  auto switches = TRY(decode_request(args, table_request<AnalyzeSwitches>(kAnalyzeSwitchesFields)));
  TRY(set_analyze_settings(settings_of(state), switches));
  // Reads the settings back after the setter instead of echoing the request. The answer then also
  // holds what the request does not carry, such as remote_consent and the two confidence limits.
  return to_ordered_json(settings_of(state).read().analyze);
}

Result<Json> set_auto_embed_command(const CommandArgs& args, app::AppState& state) {
  const bool enabled = TRY(decode_request(args, enabled_request("SetAutoEmbedRequest")));
  TRY(set_auto_embed(settings_of(state), enabled));
  return Json(nullptr);
}

Result<Json> set_auto_update_enabled_command(const CommandArgs& args, app::AppState& state) {
  const bool enabled = TRY(decode_request(args, enabled_request("SetAutoUpdateRequest")));
  TRY(set_auto_update_enabled(settings_of(state), enabled));
  return Json(nullptr);
}

Result<Json> set_meeting_recording_full_hd_command(const CommandArgs& args, app::AppState& state) {
  const bool enabled = TRY(decode_request(args, enabled_request("SetMeetingFullHdRequest")));
  TRY(set_meeting_recording_full_hd(settings_of(state), enabled));
  return Json(nullptr);
}

Result<Json> set_mic_device_command(const CommandArgs& args, app::AppState& state) {
  // Takes a plain `device` argument, not a `request` record. An empty optional is passed on as it
  // is and matches the record's state of having no chosen microphone.
  std::optional<std::string> device = TRY(args.get_optional<std::string>("device"));
  TRY(set_mic_device(settings_of(state), std::move(device)));
  return Json(nullptr);
}

Result<Json> set_redact_export_defaults_command(const CommandArgs& args, app::AppState& state) {
  auto request =
      TRY(decode_request(args, table_request<RedactExportDefaultsRequest>(kRedactExportDefaultsFields)));
  // The refusal shows the given style quoted, so an empty or blank value is visible in it.
  if (request.marker_style != "black_box" && request.marker_style != "labeled_bracket") {
    std::string quoted;
    // Echoes a prefix of the given text, escaped, so control characters cannot disturb the
    // message. A style of box gives: unknown marker_style "box" (expected black_box or
    // labeled_bracket).
    json::escape_string(quoted, util::text::echo_prefix(request.marker_style));
    return err(fmt::format("unknown marker_style {} (expected black_box or labeled_bracket)", quoted));
  }
  // Reached only with one of the two known styles. The suffix is handed over without a check in
  // this handler.
  TRY(set_redact_export_defaults(settings_of(state), request.marker_style, std::move(request.suffix)));
  return Json(nullptr);
}

Result<Json> set_default_paragraph_style_command(const CommandArgs& args, app::AppState& state) {
  const std::string style = TRY(decode_request(args, text_request("SetDefaultParagraphStyleRequest", "style")));
  TRY(set_default_paragraph_style(settings_of(state), style));
  return Json(nullptr);
}

Result<Json> set_asr_engine_command(const CommandArgs& args, app::AppState& state) {
  const std::string engine = TRY(decode_request(args, text_request("SetAsrEngineRequest", "engine")));
  TRY(set_asr_engine(settings_of(state), engine));
  return Json(nullptr);
}

}  // namespace

// The names in braces must match those the handlers ask for: decode_request looks up "request" and
// set_mic_device_command looks up "device".
void register_commands(app::CommandTable& table) {
  table.add("set_remote_consent", Dispatch::task, {"request"}, set_remote_consent_command);
  table.add("set_analyze_settings", Dispatch::task, {"request"}, set_analyze_settings_command);
  // Needs no arguments and answers in the same form as set_analyze_settings, so the front end can
  // treat both results alike.
  table.add("get_analyze_settings", Dispatch::task, {}, [](const CommandArgs&, app::AppState& state) -> Result<Json> {
    return to_ordered_json(settings_of(state).read().analyze);
  });
  table.add("set_auto_embed", Dispatch::task, {"request"}, set_auto_embed_command);
  table.add("set_auto_update_enabled", Dispatch::task, {"request"}, set_auto_update_enabled_command);
  table.add("set_meeting_recording_full_hd", Dispatch::task, {"request"}, set_meeting_recording_full_hd_command);
  table.add("set_mic_device", Dispatch::task, {"device"}, set_mic_device_command);
  table.add("set_redact_export_defaults", Dispatch::task, {"request"}, set_redact_export_defaults_command);
  table.add("set_default_paragraph_style", Dispatch::task, {"request"}, set_default_paragraph_style_command);
  table.add("set_asr_engine", Dispatch::task, {"request"}, set_asr_engine_command);
}

}  // namespace talvora_offline_lib::settings
