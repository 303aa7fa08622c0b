#include "dictation/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/inject.hpp"
#include "dictation/manager.hpp"
#include "dictation/session.hpp"
#include "dictation/shortcuts.hpp"
#include "dictation/transcribe.hpp"
#include "platform/dictation_io.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::dictation {
namespace {

using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;
constexpr std::string_view kLogTarget = "talvora_offline_lib::dictation::commands";

Result<std::shared_ptr<DictationManager>> manager_of(app::AppState& state, std::string_view command) {
  if (!state.dictation) return err(fmt::format("state `dictation` is not managed for command `{}`", command));
  return state.dictation;
}

// For the commands that fail with a record: a missing state still fails with its text.
Expected<std::shared_ptr<DictationManager>, Json> record_manager_of(app::AppState& state, std::string_view command) {
  auto m = manager_of(state, command);
  if (!m) return std::unexpected(Json(m.error()));
  return *m;
}

}  // namespace

void set_dictation_config(const std::shared_ptr<DictationManager>& manager, const DictationConfig& config) {
  const DictationTrigger old_trigger = dictation_manager_config(*manager).trigger;
  {
    auto guard = manager->lock();
    manager->inner().config = clamped(config);
    TLOG_INFO(kLogTarget, "dictation: config updated", {"g.config", debug_text(manager->inner().config)});
  }
  if (config.trigger != old_trigger) apply_dictation_trigger(manager, config.trigger);
}

void apply_dictation_trigger(const std::shared_ptr<DictationManager>& manager, DictationTrigger trigger) {
  DictationServices& app = *manager->services();
  const bool use_fn = trigger == DictationTrigger::fn_key;
  const bool listening = app.fn_key ? app.fn_key->set_fn_key_enabled(use_fn) : false;
  TLOG_INFO(kLogTarget, "dictation trigger changed", {"use_fn", use_fn}, {"listening", listening});
  if (!use_fn) {
    register_dictation_shortcut(app);
    return;
  }
  if (!app.io || !app.io->shortcuts) return;
  if (auto done = app.io->shortcuts->unregister_shortcut(kDictationShortcut); !done)
    TLOG_WARN(kLogTarget, fmt::format("dictation shortcut unregister failed: {}", done.error()));
}

void register_commands(app::CommandTable& table) {
  // Typing into other applications goes through the XTest key sender: it is what "accessibility"
  // means for dictation here.
  table.add("check_dictation_accessibility", app::OwnTask{app::deadlines::device}, {}, [](const CommandArgs&, app::AppState& state) -> Result<Json> {
    const DictationServices* services = state.dictation ? state.dictation->services().get() : nullptr;
    if (!services || !services->io || !services->io->keys) return Json("not_granted");
    // A display that does not answer cannot take the keystroke either.
    auto trusted = services->io->keys->trusted();
    if (!trusted) TLOG_WARN(kLogTarget, fmt::format("dictation accessibility check failed: {}", trusted.error()));
    return Json(trusted && *trusted ? "granted" : "not_granted");
  });
  // Waits for the microphone's ready report (up to 5 s): off the quick command pool.
  table.add_with_record_errors("start_dictation", app::OwnTask{app::deadlines::device}, {},
                               [](const CommandArgs&, app::AppState& state) -> app::CommandResult {
    auto manager = TRY(record_manager_of(state, "start_dictation"));
    const auto& io = manager->services()->io;
    const std::optional<std::int32_t> target =
        io && io->focus ? io->focus->frontmost_app_pid() : std::optional<std::int32_t>();
    if (auto started = start_dictation_session(manager, target); !started)
      return std::unexpected(to_json(started.error()));
    return Json(nullptr);
  });
  table.add_with_record_errors("stop_dictation", app::OwnTask{app::deadlines::device}, {},
                               [](const CommandArgs&, app::AppState& state) -> app::CommandResult {
    auto manager = TRY(record_manager_of(state, "stop_dictation"));
    if (auto stopped = dictation_manager_stop(manager); !stopped) return std::unexpected(to_json(stopped.error()));
    return Json(nullptr);
  });
  table.add("cancel_dictation", app::OwnTask{app::deadlines::device}, {}, [](const CommandArgs&, app::AppState& state) -> Result<Json> {
    auto manager = TRY(manager_of(state, "cancel_dictation"));
    dictation_manager_cancel(*manager);
    return Json(nullptr);
  });
  table.add("dictation_snapshot", Dispatch::task, {}, [](const CommandArgs&, app::AppState& state) -> Result<Json> {
    auto manager = TRY(manager_of(state, "dictation_snapshot"));
    auto guard = manager->lock();
    const DictationInner& g = manager->inner();
    Json out = to_json(snapshot_of(g));
    // The result not delivered yet: a widget page that subscribed after its event went out
    // learns it here and pastes it.
    out["pending_text"] = g.deliverable_text ? Json(*g.deliverable_text) : Json(nullptr);
    return out;
  });
  table.add("paste_dictation_text", app::OwnTask{app::deadlines::device}, {"text"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
    auto manager = TRY(manager_of(state, "paste_dictation_text"));
    const auto text = TRY(args.get<std::string>("text"));
    return Json(TRY(paste_dictation_text(*manager, text)));
  });
  table.add("get_dictation_config", Dispatch::task, {}, [](const CommandArgs&, app::AppState& state) -> Result<Json> {
    auto manager = TRY(manager_of(state, "get_dictation_config"));
    return to_json(dictation_manager_config(*manager));
  });
  // A changed trigger registers or drops the global shortcut, which talks to the X server.
  table.add("set_dictation_config", app::OwnTask{app::deadlines::device}, {"config"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
    auto manager = TRY(manager_of(state, "set_dictation_config"));
    const auto config = TRY(args.get<DictationConfig>("config"));
    set_dictation_config(manager, config);
    return Json(nullptr);
  });
  table.add("get_fn_key_status", app::OwnTask{app::deadlines::device}, {}, [](const CommandArgs&, app::AppState& state) -> Result<Json> {
    auto manager = TRY(manager_of(state, "get_fn_key_status"));
    FnKeyListener* fn = manager->services()->fn_key.get();
    bool listening = false;
    // As on a permitted system, asking starts the watch; the trigger decides whether it acts.
    if (fn && fn->permitted()) listening = fn->listening() || fn->start_fn_key_listener();
    Json out = Json::object();
    out["listening"] = listening;
    // Right Ctrl on its own does nothing for the desktop, so the stand-in is never the system's.
    out["used_by_system"] = false;
    return out;
  });
  table.add("get_dictation_hotkey_status", Dispatch::task, {},
            [](const CommandArgs&, app::AppState& state) -> Result<Json> {
    auto manager = TRY(manager_of(state, "get_dictation_hotkey_status"));
    const auto& hotkeys = manager->services()->hotkeys;
    const auto status = hotkeys ? hotkeys->get() : std::nullopt;
    if (!status) return Json(nullptr);
    return to_json(*status);
  });
}

}  // namespace talvora_offline_lib::dictation
