/*
 * Turns key presses and releases into starts, stops and cancels of a dictation. The global
 * shortcut is first cleared of auto-repeat, then handed to a long-task thread; Fn events come one
 * by one from their channel. Both end in the same decision routine, which weighs the configured
 * mode against the current phase. Session state is reached through the manager's functions, while
 * the time of the last press and the registration outcome have mutexes of their own.
 */
#include "dictation/hotkey.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dictation/session.hpp"
#include "dictation/shortcuts.hpp"
#include "dictation/transcribe.hpp"
#include "platform/dictation_io.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::dictation {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::dictation::hotkey";
// Measured from the preceding press, not from the first one, so it must exceed the keyboard's
// delay before repeating as well as the gap between repeats.
constexpr auto kRepeatWindow = std::chrono::milliseconds(1500);

// Empty when there is no desktop or focus service; a dictation can still be requested then,
// without a target application.
std::optional<std::int32_t> frontmost_app_pid(DictationServices& app) {
  if (!app.io || !app.io->focus) return std::nullopt;
  return app.io->focus->frontmost_app_pid();
}

// A shortcut press that could not start a dictation says why in the widget, which is where the user
// looks after pressing it. A start refused because another one is under way shows nothing: the
// widget already follows that one.
void tell_start_refused(DictationServices& app, const DictationError& error) {
  if (std::holds_alternative<DictationError::AlreadyActive>(error.kind)) return;
  if (std::holds_alternative<DictationError::MicBusy>(error.kind)) {
    emit_dictation_error(app, "Recording in progress", "Dictation can start once the recording has stopped");
    return;
  }
  emit_dictation_error(app, "Dictation didn't start", error.text());
}

}  // namespace

nlohmann::ordered_json to_json(const HotkeyStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["registered"] = s.registered;
  j["shortcut_label"] = s.shortcut_label;
  // Written as null rather than left out, so readers find the key in both outcomes.
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return j;
}

void HotkeyState::set(HotkeyStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

std::optional<HotkeyStatus> HotkeyState::get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void register_dictation_shortcut(DictationServices& app) {
  HotkeyStatus status{false, std::string(kDictationShortcutLabel), std::nullopt};
  // A missing service is turned into an ordinary failure, so it is logged and recorded like a
  // refused registration.
  Status done = app.io && app.io->shortcuts ? app.io->shortcuts->register_shortcut(kDictationShortcut)
                                            : Status(err("no global shortcut service"));
  if (done) {
    TLOG_INFO(kLogTarget, "dictation shortcut registered", {"label", kDictationShortcutLabel});
    status.registered = true;
  } else {
    TLOG_WARN(kLogTarget, "dictation shortcut register failed", {"label", kDictationShortcutLabel},
              {"error", done.error()});
    status.error = done.error();
  }
  if (app.hotkeys) app.hotkeys->set(std::move(status));
}

void on_dictation_shortcut(const std::shared_ptr<DictationManager>& manager, const platform::Shortcut& shortcut,
                           bool pressed) {
  // Esc is settled before the repeat check and leaves the last press time alone; its release does
  // nothing.
  if (shortcut == kEscShortcut) {
    // Starting and stopping wait for the microphone: on threads of their own, never a fixed pool's.
    if (pressed) util::runtime::long_task_pool().spawn_detached([manager] { on_escape_cancel(*manager); });
    return;
  }
  DictationServices& app = *manager->services();
  {
    std::lock_guard lock(app.last_press_mutex);
    if (!pressed) {
      // A release ends the hold, so a quick second press counts as new even within the window.
      app.last_press.reset();
    } else {
      const auto now = std::chrono::steady_clock::now();
      // The time is replaced even when the press is then ignored. With presses at 0, 500 and 530
      // ms, the second is 500 ms after the first and the third 30 ms after the second, so both are
      // dropped; a key held for many seconds stays ignored the same way.
      const auto previous = std::exchange(app.last_press, now);
      if (previous && now - *previous < kRepeatWindow) {
        TLOG_DEBUG(kLogTarget, "dictation hotkey: repeat while held, ignored");
        return;
      }
    }
  }
  util::runtime::long_task_pool().spawn_detached([manager, pressed] { (void)handle_dictation_trigger(manager, pressed); });
}

// Mode and phase are read under separate locks and may be outdated by the time the action runs, so
// the start and stop calls can still refuse, and their error text then becomes the answer. In tap
// mode a press starts or stops and releases are ignored; otherwise the press starts and the
// release stops.
std::string handle_dictation_trigger(const std::shared_ptr<DictationManager>& manager, bool pressed) {
  const DictationMode mode = dictation_manager_config(*manager).mode;
  const DictationPhase phase = dictation_manager_snapshot(*manager).phase;
  const bool tap = mode == DictationMode::tap;

  enum class Act { start, stop, none } act = Act::none;
  std::string outcome;
  if (pressed) {
    // An aborted session counts as finished, so a press can begin a new one.
    if (phase == DictationPhase::idle || phase == DictationPhase::aborted) {
      act = Act::start;
    } else if (phase == DictationPhase::inferring) {
      TLOG_DEBUG(kLogTarget, "dictation hotkey press during Inferring — ignored");
      outcome = "ignored";
    } else if (tap) {
      // Any phase other than idle, aborted or inferring gets here, so a second tap ends the
      // dictation.
      act = Act::stop;
      outcome = "stopped (tap)";
    } else {
      TLOG_DEBUG(kLogTarget, "ptt: redundant press while capturing — ignored");
      outcome = "ignored";
    }
  } else if (tap) {
    outcome = "release-ignored (tap)";
  } else if (capturing(phase)) {
    act = Act::stop;
    outcome = "stopped (ptt release)";
  } else {
    TLOG_DEBUG(kLogTarget, "ptt release while not capturing — ignored");
    outcome = "ignored";
  }

  if (act == Act::start) {
    // Read before the start, while the application the user was working in should still be in
    // front.
    const auto target = frontmost_app_pid(*manager->services());
    TLOG_INFO(kLogTarget, "dictation hotkey press: starting",
              {"target_pid", target ? std::to_string(*target) : std::string("None")}, {"mode", mode_log_name(mode)});
    if (auto started = start_dictation_session(manager, target); !started) {
      std::string text = started.error().text();
      TLOG_WARN(kLogTarget, fmt::format("dictation hotkey start failed: {}", text));
      tell_start_refused(*manager->services(), started.error());
      return text;
    }
    outcome = "started";
  } else if (act == Act::stop) {
    // Unlike a refused start, a failed stop is logged and returned without a message in the
    // widget.
    if (auto stopped = dictation_manager_stop(manager); !stopped) {
      std::string text = stopped.error().text();
      TLOG_WARN(kLogTarget, fmt::format("dictation hotkey stop failed: {}", text));
      return text;
    }
  }
  TLOG_INFO(kLogTarget, fmt::format("dictation hotkey \u2192 {}", outcome));
  return outcome;
}

void on_escape_cancel(DictationManager& manager) {
  dictation_manager_cancel(manager);
  TLOG_INFO(kLogTarget, "dictation Esc \u2192 cancelled");
}

void handle_fn_key_event(const std::shared_ptr<DictationManager>& manager, FnKeyEvent event) {
  const DictationMode mode = dictation_manager_config(*manager).mode;
  if (mode == DictationMode::tap) {
    // Tap mode waits for the clean release, because at Down it is still unknown whether Right Ctrl
    // belongs to a combination. Right Ctrl+C gives Down and OtherKey but no Up, so nothing is
    // triggered.
    if (event == FnKeyEvent::Up) (void)handle_dictation_trigger(manager, true);
    return;
  }
  switch (event) {
    case FnKeyEvent::Down:
      (void)handle_dictation_trigger(manager, true);
      break;
    case FnKeyEvent::Up:
      (void)handle_dictation_trigger(manager, false);
      break;
    case FnKeyEvent::OtherKey:
      // Here Down has already started the dictation, so a combination has to cancel it. No Up
      // follows a spoiled press, so no stop would come from the release either.
      if (capturing(dictation_manager_snapshot(*manager).phase)) {
        TLOG_INFO(kLogTarget, "dictation fn key: another key pressed, cancelling");
        dictation_manager_cancel(*manager);
      }
      break;
  }
}

void handle_fn_key_trigger(const std::shared_ptr<DictationManager>& manager, FnEventChannel& events,
                           const util::runtime::CancellationToken& stop) {
  while (true) {
    auto event = events.recv(stop);
    // An empty answer means the channel closed or the stop token was cancelled, and ends the task.
    if (!event) return;
    // Run inline instead of as a new task, so an Up is looked at after the start made by its Down
    // has returned.
    handle_fn_key_event(manager, *event);
  }
}

}  // namespace talvora_offline_lib::dictation
