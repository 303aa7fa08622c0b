/*
 * Turns named application commands into calls on the recording slot, the settings, the sound
 * system and the system probe, and answers with JSON. A handler first decodes its arguments
 * through the field tables and decode_json overloads, so a malformed request ends before anything
 * is started or stored. Starts, stops and cancels then go to the CaptureState with limits taken
 * from the command, and a CaptureError comes back as its display text. The sound-system calls made
 * directly here run inside run_blocking. Nothing is kept between commands: what lasts lives in
 * AppState, and register_commands ties the handlers to their names, argument keys and way of
 * running.
 */
#include "capture/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "capture/capture_state.hpp"
#include "models/catalog.hpp"
#include "models/free_space.hpp"
#include "platform/audio_capture.hpp"
#include "platform/dictation_io.hpp"
#include "platform/system_probe.hpp"
#include "settings/setters.hpp"
#include "settings/settings_state.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::capture {

// The format is carried as plain text and not checked here; set_meeting_recording_format_command
// passes it on and returns the setter's error if there is one.
struct SetFormatRequest {
  std::string format;
};

namespace {

using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;
namespace json = util::json;

// Decoding sees only the members listed here: one added to the struct without a line in this table
// keeps its initialiser whatever the caller sends.
constexpr auto kStartFields = json::fields<StartRecordingRequest>(
    "struct StartRecordingRequest",
    json::defaulted("include_system_audio", &StartRecordingRequest::include_system_audio),
    json::optional("mic_device", &StartRecordingRequest::mic_device),
    json::defaulted("meeting_apps", &StartRecordingRequest::meeting_apps));

// The label is text of its own and differs from the C++ type's name, so renaming the type does not
// change it.
constexpr auto kVideoFields = json::fields<StartVideoRecordingRequest>(
    "struct StartVideoRecordingArgs", json::optional("meeting_pid", &StartVideoRecordingRequest::meeting_pid),
    json::defaulted("include_mic", &StartVideoRecordingRequest::include_mic),
    json::optional("meeting_label", &StartVideoRecordingRequest::meeting_label));

constexpr auto kSetFormatFields =
    json::fields<SetFormatRequest>("struct SetMeetingRecordingFormatRequest", json::required("format", &SetFormatRequest::format));

// Both keys are required because stop_recording uses the apps only when the recording_id matches
// the recording it stopped. The hint as a whole may still be left out.
constexpr auto kHintFields = json::fields<MeetingAppsHint>("struct MeetingAppsHint", json::required("apps", &MeetingAppsHint::apps),
                                                       json::required("recording_id", &MeetingAppsHint::recording_id));

}  // namespace

// These overloads tie each request type to its table, which lets the handlers ask args.get for the
// type alone.
Status decode_json(const json::Value& v, StartRecordingRequest& out) { return json::decode_fields(v, out, kStartFields); }
Status decode_json(const json::Value& v, MeetingAppsHint& out) { return json::decode_fields(v, out, kHintFields); }
Status decode_json(const json::Value& v, StartVideoRecordingRequest& out) { return json::decode_fields(v, out, kVideoFields); }
Status decode_json(const json::Value& v, SetFormatRequest& out) { return json::decode_fields(v, out, kSetFormatFields); }

namespace {

// Dereferences without a check: state.capture must be set before a command that uses it runs.
CaptureState& capture_of(app::AppState& state) { return *state.capture; }

// A start's or a stop's waits end at shutdown and at the command's deadline as well as at their own.
CaptureLimits limits_of(const CommandArgs& args) { return {args.cancel(), args.deadline()}; }

// `complete` is not passed on, so the caller cannot read from this reply that a wait was cut
// short. A recording that went to no ingest job has a null job_id; the key itself is present
// either way.
Json to_json(const StopOutcome& o) {
  Json j;
  j["recording_id"] = o.recording_id;
  j["output_path"] = o.output_path;
  j["duration_s"] = o.duration_s;
  j["bytes_written"] = o.bytes_written;
  j["job_id"] = o.job_id ? Json(*o.job_id) : Json(nullptr);
  return j;
}

// Replies with the microphone named by the start's result, not the one requested, and null when
// the result names none.
Result<Json> start_recording_command(const CommandArgs& args, app::AppState& state) {
  auto request = TRY(args.get<StartRecordingRequest>("request"));
  auto info = start_recording(capture_of(state), request, limits_of(args));
  if (!info) return err(info.error().display());
  Json j;
  j["recording_id"] = info->recording_id;
  j["output_path"] = info->output_path;
  j["mic_device"] = info->mic_device ? Json(*info->mic_device) : Json(nullptr);
  j["system_audio"] = info->system_audio;
  return j;
}

// The resolution is read from the settings at the moment of the start, so a later change of the
// setting does not reach a running recording through this call. The last two reply fields are
// constants that keep the reply in the same shape as start_recording's; they do not reflect
// include_mic or the start's result.
Result<Json> start_video_recording_command(const CommandArgs& args, app::AppState& state) {
  auto request = TRY(args.get<StartVideoRecordingRequest>("request"));
  const bool full_hd = state.settings->read().meeting_recording_full_hd;
  auto info = start_video_recording(capture_of(state), request, full_hd, limits_of(args));
  if (!info) return err(info.error().display());
  Json j;
  j["recording_id"] = info->recording_id;
  j["output_path"] = info->output_path;
  j["mic_device"] = nullptr;
  j["system_audio"] = true;
  return j;
}

// Reads the published snapshot, so it answers while a start or stop holds the slot's lock. Null
// means no recording, or one whose stop has already begun.
Result<Json> get_active_recording_command(const CommandArgs&, app::AppState& state) {
  auto info = active_recording_info(capture_of(state));
  if (!info) return Json(nullptr);
  Json j;
  j["recording_id"] = info->recording_id;
  j["output_path"] = info->output_path;
  j["elapsed_ms"] = info->elapsed_ms;
  return j;
}

// A missing hint is accepted; a hint that is present but malformed fails the command before the
// stop, and the recording goes on.
Result<Json> stop_recording_command(const CommandArgs& args, app::AppState& state) {
  auto hint = TRY(args.get_optional<MeetingAppsHint>("meetingApps"));
  auto outcome = stop_recording(capture_of(state), hint, limits_of(args));
  if (!outcome) return err(outcome.error().display());
  return to_json(*outcome);
}

Result<Json> cancel_recording_command(const CommandArgs& args, app::AppState& state) {
  auto r = cancel_recording(capture_of(state), limits_of(args));
  if (!r) return err(r.error().display());
  return Json(nullptr);
}

// The effective format: the stored choice, downgraded to audio when the machine cannot record video
// or has too little room for it.
Result<Json> format_status(app::AppState& state) {
  const std::string stored = state.settings->read().meeting_recording_format;
  // Read even when the stored choice is audio, because the reply reports the free space in both
  // cases; a failure here therefore fails the whole status.
  auto space = TRY(models::free_space_info(state.data_dir, state.system_probe.get()));
  Json j;
  std::optional<std::string> reason;
  // The host check comes first, so a machine that can't record video and is also short of space
  // reports "unsupported_host". The space test is strict: exactly the threshold still allows
  // video. A downgrade changes only this reply, and the stored choice applies again once there is
  // room.
  if (stored == "video") {
    if (!state.system_probe->video_capture_supported()) {
      reason = "unsupported_host";
    } else if (space.free_bytes < models::kVideoFreeSpaceThreshold) {
      reason = "low_disk";
    }
  }
  // Stored "video" with reason "low_disk" gives "audio" and downgraded true; stored "audio" never
  // sets a reason, so it gives "audio" and downgraded false.
  j["format"] = stored == "video" && !reason ? "video" : "audio";
  j["downgraded"] = reason.has_value();
  j["downgrade_reason"] = reason ? Json(*reason) : Json(nullptr);
  j["free_bytes"] = space.free_bytes;
  j["free_human"] = space.free_human;
  j["threshold_bytes"] = models::kVideoFreeSpaceThreshold;
  return j;
}

// Stores the choice and answers the format that applies with it, and why when that is not the choice.
Result<Json> set_meeting_recording_format_command(const CommandArgs& args, app::AppState& state) {
  auto request = TRY(args.get<SetFormatRequest>("request"));
  TRY(settings::set_meeting_recording_format(*state.settings, request.format));
  return format_status(state);
}

// Concerns the machine only: neither the stored format nor the free space plays a part, unlike in
// format_status.
Result<Json> get_video_format_support_command(const CommandArgs&, app::AppState& state) {
  Json j;
  const bool supported = state.system_probe->video_capture_supported();
  j["platform_supported"] = supported;
  j["reason"] = state.system_probe->video_capture_reason();
  return j;
}

// Borrows the sound system from the capture dependencies, so these commands use the same one as
// recordings. deps().audio must not be empty.
platform::AudioSystem& audio_of(app::AppState& state) { return *capture_of(state).deps().audio; }

// The lambda holds `state` by reference and must not outlive this call. Failing to list the
// devices fails the command, while failing to find the default only leaves every device unmarked.
Result<Json> list_input_devices_command(const CommandArgs&, app::AppState& state) {
  return util::runtime::run_blocking("list_input_devices", [&]() -> Result<Json> {
    auto devices = TRY_CTX(audio_of(state).input_devices(), "input_devices");
    auto def = audio_of(state).default_input();
    std::optional<std::string> default_name = def ? *def : std::nullopt;
    // Default device first, the rest by name in byte order, so capitals sort before small letters.
    // With "Webcam" as default, "Array", "USB", "Webcam" becomes "Webcam", "Array", "USB". Devices
    // are matched by name, so two that share the default's name both come first and are both
    // marked, in the order they were listed.
    std::stable_sort(devices.begin(), devices.end(), [&](const auto& a, const auto& b) {
      const bool da = default_name && a.name == *default_name, db = default_name && b.name == *default_name;
      if (da != db) return da;
      return a.name < b.name;
    });
    // Made an array explicitly so that no devices answers [] and not null.
    Json out = Json::array();
    for (const auto& d : devices) {
      Json j;
      j["name"] = d.name;
      j["is_default"] = default_name && d.name == *default_name;
      j["min_sample_rate"] = d.min_sample_rate;
      j["max_sample_rate"] = d.max_sample_rate;
      j["channels"] = d.channels;
      out.push_back(std::move(j));
    }
    return out;
  });
}

// Null when no microphone is stored in the settings.
Result<Json> get_mic_device_command(const CommandArgs&, app::AppState& state) {
  auto device = state.settings->read().mic_device;
  return device ? Json(*device) : Json(nullptr);
}

Result<Json> get_input_volume_command(const CommandArgs& args, app::AppState& state) {
  auto device = TRY(args.get_optional<std::string>("device"));
  return util::runtime::run_blocking("get_input_volume", [&]() -> Result<Json> {
    auto v = audio_of(state).input_volume(device);
    // A volume that can't be read and one that is not finite both answer null, as JSON has no
    // number for NaN or infinity. The presence test must stay first, since the second one
    // dereferences.
    if (!v || !std::isfinite(*v)) return Json(nullptr);
    return Json(json::widen_f32(*v));
  });
}

Result<Json> set_input_volume_command(const CommandArgs& args, app::AppState& state) {
  auto device = TRY(args.get_optional<std::string>("device"));
  float level = TRY(args.get<float>("level"));
  // NaN has to go before the clamp, which would pass it through because comparisons with NaN are
  // false. After both steps 1.7 becomes 1.0, -0.2 becomes 0.0 and NaN becomes 0.0.
  if (std::isnan(level)) level = 0.0f;
  level = std::clamp(level, 0.0f, 1.0f);
  return util::runtime::run_blocking("set_input_volume", [&]() -> Result<Json> {
    TRY(audio_of(state).set_input_volume(device, level));
    return Json(nullptr);
  });
}

// Guesses from the output's name whether sound goes to headphones. The name is lowercased and
// searched for fragments, so the words in the list must be lower case: "USB Headphones" becomes
// "usb headphones" and matches "headphone". An unknown output is searched as an empty string,
// matches nothing and is reported under a placeholder name.
Result<Json> get_audio_routing_command(const CommandArgs&, app::AppState& state) {
  return util::runtime::run_blocking("detect_audio_routing", [&]() -> Result<Json> {
    auto name = audio_of(state).default_output_name();
    std::string lower = name.value_or("");
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of a UTF-8 name can be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::string_view kWords[] = {"airpods", "headphone", "headset", "earbud", "earphone", "buds",
                                                  "beats", "powerbeats", "jabra", "bose qc", "bose quietcomfort",
                                                  "sony wh-", "sony wf-", "sennheiser", "shure aonic", "wf-1000",
                                                  "wh-1000"};
    bool phones = false;
    for (auto w : kWords) phones |= lower.find(w) != std::string::npos;
    Json j;
    j["output_device_name"] = name.value_or("<unknown output>");
    j["looks_like_headphones"] = name.has_value() && phones;
    return j;
  });
}

// Permissions on this system: no per-application grants and no dialog that asks for one. The sound
// server answering is the microphone's grant, an X display that lets us read its picture the
// screen's, and a server with XTest (synthetic keystrokes reach other programs) the paste's. The
// request commands therefore answer what the checks answer: there is nothing to ask.
Result<Json> microphone_permission(app::AppState& state) {
  return util::runtime::run_blocking("check_microphone_permission", [&]() -> Result<Json> {
    return Json(audio_of(state).available() ? "granted" : "denied");
  });
}

// A refusal reads "not_determined" here, whereas the microphone's reads "denied"; callers must
// handle the two differently.
Result<Json> screen_recording_permission(app::AppState& state) {
  return Json(state.system_probe->screen_capture_permitted() ? "granted" : "not_determined");
}

enum class PermissionKind { microphone, screen_recording, automation, accessibility };
// Keep these in the order of the enumerators above: decode_enum gets nothing else to pair names
// with values.
constexpr std::string_view kPermissionKinds[] = {"microphone", "screen_recording", "automation", "accessibility"};

// Needed by args.get<PermissionKind> in settings_deeplink_for_command.
[[maybe_unused]] Status decode_json(const util::json::Value& v, PermissionKind& out) {
  return util::json::decode_enum(v, out, kPermissionKinds, "enum PermissionKind");
}

// The kind is decoded and dropped, so an unknown or missing kind is still an error although the
// answer is the same for all four.
Result<Json> settings_deeplink_for_command(const CommandArgs& args, app::AppState&) {
  (void)TRY(args.get<PermissionKind>("kind"));
  // No settings page to open on this system: the front end hides "Open" for the empty address.
  return Json("");
}

// As with the deeplink, the argument is read only to be checked: a call without a bundleId fails.
Result<Json> check_automation_permission_command(const CommandArgs& args, app::AppState&) {
  (void)TRY(args.get<std::string>("bundleId"));
  // No application on this system grants another the right to script it: the question does not apply.
  return Json("not_applicable");
}

}  // namespace

// The keys in braces must match the names the handlers pass to args.get and args.get_optional.
// Commands that start or stop a recording, or query sound or screen, run as an OwnTask with the
// device deadline; those on Dispatch::task read or write settings, read the published snapshot or
// free space, or answer a constant.
void register_commands(app::CommandTable& table) {
  table.add("start_recording", app::OwnTask{app::deadlines::device}, {"request"}, start_recording_command);
  table.add("start_video_recording", app::OwnTask{app::deadlines::device}, {"request"}, start_video_recording_command);
  table.add("set_meeting_recording_format", Dispatch::task, {"request"}, set_meeting_recording_format_command);
  table.add("get_active_recording", Dispatch::task, {}, get_active_recording_command);
  table.add("stop_recording", app::OwnTask{app::deadlines::device}, {"meetingApps"}, stop_recording_command);
  table.add("cancel_recording", app::OwnTask{app::deadlines::device}, {}, cancel_recording_command);
  table.add("get_video_format_support", app::OwnTask{app::deadlines::device}, {}, get_video_format_support_command);
  // Wrapped because format_status takes no arguments; set_meeting_recording_format calls it too,
  // so both commands reply in the same form.
  table.add("get_meeting_recording_format", Dispatch::task, {}, [](const CommandArgs&, app::AppState& s) {
    return format_status(s);
  });
  table.add("list_input_devices", app::OwnTask{app::deadlines::device}, {}, list_input_devices_command);
  table.add("get_mic_device", Dispatch::task, {}, get_mic_device_command);
  table.add("get_input_volume", app::OwnTask{app::deadlines::device}, {"device"}, get_input_volume_command);
  table.add("set_input_volume", app::OwnTask{app::deadlines::device}, {"device", "level"}, set_input_volume_command);
  table.add("get_audio_routing", app::OwnTask{app::deadlines::device}, {}, get_audio_routing_command);
  table.add("check_microphone_permission", app::OwnTask{app::deadlines::device}, {}, [](const CommandArgs&, app::AppState& s) {
    return microphone_permission(s);
  });
  // Shares its function with the check above, so a request only reports the present state.
  table.add("request_microphone_permission", app::OwnTask{app::deadlines::device}, {}, [](const CommandArgs&, app::AppState& s) {
    return microphone_permission(s);
  });
  table.add("check_screen_recording_permission", app::OwnTask{app::deadlines::device}, {}, [](const CommandArgs&, app::AppState& s) {
    return screen_recording_permission(s);
  });
  table.add("request_screen_recording_permission", app::OwnTask{app::deadlines::device}, {}, [](const CommandArgs&, app::AppState& s) {
    return screen_recording_permission(s);
  });
  table.add("check_automation_permission", Dispatch::task, {"bundleId"}, check_automation_permission_command);
  table.add("settings_deeplink_for", Dispatch::task, {"kind"}, settings_deeplink_for_command);
  // Empty for the same reason as settings_deeplink_for: there is no page to open.
  table.add("dictation_accessibility_settings_url", Dispatch::task, {},
            [](const CommandArgs&, app::AppState&) -> Result<Json> { return Json(""); });
}

}  // namespace talvora_offline_lib::capture
