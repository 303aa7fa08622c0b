/*
 * Connects the front end's detection commands to the stored settings and to the live detection. A
 * setter decodes its "request" argument, stores the setting, and only then changes the running
 * state, so a failed decode or store leaves detection as it was. The getters for the switch and
 * the snoozed apps answer from the settings, not from the detection state. Detection may be
 * absent: the settings are still stored and read, and the pid query answers null.
 */
#include "meeting/detection_commands.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "meeting/detection.hpp"
#include "settings/setters.hpp"
#include "settings/settings_state.hpp"
#include "util/json.hpp"

namespace talvora_offline_lib::meeting {
namespace {

using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

struct SnoozeRequest {
  std::string label;
  bool snoozed = false;
};

// Failures of `decode` are reported as invalid arguments naming "request", so a decoder only has
// to return its own error and need not know the argument's name.
template <typename T, typename F>
Result<T> decode_request(const CommandArgs& args, F decode) {
  const json::Value v = TRY(args.get<json::Value>("request"));
  auto decoded = decode(v);
  if (!decoded) return err(args.invalid_args("request", decoded.error()));
  return decoded;
}

Result<SnoozeRequest> decode_snooze(const json::Value& v) {
  json::RecordReader r(v, "struct SetMeetingSnoozeRequest", {"label", "snoozed"});
  SnoozeRequest out;
  TRY(r.required("label", out.label));
  TRY(r.required("snoozed", out.snoozed));
  TRY(r.finish());
  return out;
}

Result<bool> decode_detection(const json::Value& v) {
  json::RecordReader r(v, "struct SetMeetingDetectionRequest", {"enabled"});
  bool enabled = false;
  TRY(r.required("enabled", enabled));
  TRY(r.finish());
  return enabled;
}

Result<Json> set_meeting_snoozed_app_command(const CommandArgs& args, app::AppState& state) {
  auto request = TRY((decode_request<SnoozeRequest>(args, decode_snooze)));
  TRY(settings::set_meeting_snoozed_app(*state.settings, std::move(request.label), request.snoozed));
  // The set detection reads follows the stored list (a hand-edited duplicate collapses here).
  auto apps = state.settings->read().meeting_snoozed_apps;
  // The list read back from the settings is passed on, not the request, so the live set and the
  // reply agree with what was stored.
  if (state.meeting_detection) state.meeting_detection->state().set_snoozed_apps(apps);
  return Json(apps);
}

Result<Json> set_meeting_detection_command(const CommandArgs& args, app::AppState& state) {
  const bool enabled = TRY((decode_request<bool>(args, decode_detection)));
  TRY(settings::set_meeting_detection(*state.settings, enabled));
  if (!state.meeting_detection) return Json(nullptr);
  auto& detection = *state.meeting_detection;
  // Switching off withdraws at once, announced or not; switching on takes effect at the next tick.
  if (detection.state().enabled.exchange(enabled) && !enabled) {
    // Reached only on a change from on to off; a second "off" gets false back from the exchange
    // and emits nothing. Clearing the flag also keeps the next refresh, which calls withdraw_now
    // while detection is off, from sending the withdrawal again.
    detection.state().announced.store(false);
    detection.output().emit_state({false, {}});
    detection.output().hide_popup();
  }
  return Json(nullptr);
}

}  // namespace

void register_detection_commands(app::CommandTable& table) {
  table.add("set_meeting_snoozed_app", Dispatch::task, {"request"}, set_meeting_snoozed_app_command);
  table.add("get_meeting_snoozed_apps", Dispatch::task, {},
            [](const CommandArgs&, app::AppState& state) -> Result<Json> {
              return Json(state.settings->read().meeting_snoozed_apps);
            });
  table.add("set_meeting_detection", Dispatch::task, {"request"}, set_meeting_detection_command);
  table.add("get_meeting_detection", Dispatch::task, {},
            [](const CommandArgs&, app::AppState& state) -> Result<Json> {
              return Json(state.settings->read().meeting_detection);
            });
  table.add("get_active_meeting_pid", Dispatch::task, {},
            [](const CommandArgs&, app::AppState& state) -> Result<Json> {
              if (!state.meeting_detection) return Json(nullptr);
              auto pid = state.meeting_detection->active_meeting_pid();
              return pid ? Json(*pid) : Json(nullptr);
            });
}

}  // namespace talvora_offline_lib::meeting
