#pragma once
// The dictation triggers: the global shortcut Ctrl+Shift+Space (presses and releases), Esc while a
// session is busy, and the Fn-key stand-in. One decision routine turns each press or release into a
// start, a stop or nothing from the configured mode and the session's phase. The shortcut's
// registration outcome is kept in HotkeyState for `get_dictation_hotkey_status`.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dictation/fn_key.hpp"
#include "dictation/manager.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::dictation {

struct [[nodiscard]] HotkeyStatus {
  bool registered = false;
  std::string shortcut_label;
  std::optional<std::string> error;
};
// {"registered": ..., "shortcut_label": ..., "error": text or null}
nlohmann::ordered_json to_json(const HotkeyStatus& status);

class HotkeyState {
 public:
  void set(HotkeyStatus status);
  std::optional<HotkeyStatus> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<HotkeyStatus> status_;
};

// Registers the dictation shortcut and records the outcome; never fails to its caller.
void register_dictation_shortcut(DictationServices& app);

// The one handler the shortcut service calls: Esc presses cancel; dictation shortcut presses within
// 1.5 s of the previous unreleased press are taken for auto-repeat and ignored; the rest go to the
// decision routine as tasks of their own.
void on_dictation_shortcut(const std::shared_ptr<DictationManager>& manager, const platform::Shortcut& shortcut,
                           bool pressed);

// The decision routine; answers the outcome label it logged ("started", "stopped (tap)", ...), or
// the failure text.
std::string handle_dictation_trigger(const std::shared_ptr<DictationManager>& manager, bool pressed);
void on_escape_cancel(DictationManager& manager);

// Handles one Fn event to its end.
void handle_fn_key_event(const std::shared_ptr<DictationManager>& manager, FnKeyEvent event);
// The Fn event task: handles the channel's events one after the other until it is closed or `stop`
// is cancelled.
void handle_fn_key_trigger(const std::shared_ptr<DictationManager>& manager, FnEventChannel& events,
                           const util::runtime::CancellationToken& stop);

}  // namespace talvora_offline_lib::dictation
