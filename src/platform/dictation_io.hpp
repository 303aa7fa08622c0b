#pragma once
// What dictation needs from the desktop session: the focused application and bringing it back, the
// plain-text clipboard, the synthetic paste keystroke, global shortcuts, and a listen-only watch of
// the keyboard for the Fn-key substitute. X11 implementations in linux/x11_dictation.cpp (the
// clipboard lives with the GTK host, desktop/clipboard.cpp); fakes in fake/fake_dictation_io.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::platform {

class FocusTracker {
 public:
  virtual ~FocusTracker() = default;
  // The process id of the application whose window has the focus, or none. The window itself is
  // remembered with the id, so that activate_app_by_pid brings back that window.
  virtual std::optional<std::int32_t> frontmost_app_pid() = 0;
  // Brings the application back to the front. False when it no longer runs or refused.
  virtual bool activate_app_by_pid(std::int32_t pid) = 0;
  // Whether the window `requestor` (an X window id) belongs to the application that has the focus
  // now, and not to another program. False when that cannot be told.
  virtual bool focused_client_owns(std::uint64_t /*requestor*/) { return false; }
};

class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  // The clipboard's plain text, or none when it holds no text. Never fails.
  virtual std::optional<std::string> read_text() = 0;
  // Makes `text` the clipboard's content. Errors are the clipboard details shown after
  // "clipboard error: ".
  virtual Status write_text(std::string_view text) = 0;
  // Which program asked for the text: on X11 the requestor's window id.
  using Counts = std::function<bool(std::uint64_t requestor)>;
  // From now on wait_handed_out counts only what is handed out after this call: a clipboard
  // manager takes every new text at once, well before the target of a paste asks for it.
  virtual void watch_handout() = 0;
  // After write_text: waits until the text written last has been handed out (since watch_handout,
  // when it was called) to a program that `counts` accepts (true), or `limit` has passed (false).
  // On X11 the owner serves the selection when a program asks for it, which may be well after the
  // paste keystroke; a clipboard manager that polls asks too, and must not pass for the target.
  virtual bool wait_handed_out(std::chrono::milliseconds limit, const Counts& counts) = 0;
};

class KeySender {
 public:
  virtual ~KeySender() = default;
  // Whether synthetic keystrokes reach other programs (the X server has XTest). Error: the display
  // did not answer in time, or shutdown ended the wait.
  virtual Result<bool> trusted() = 0;
  // Types the paste keystroke (Ctrl+V) into whatever has the keyboard focus. Errors are the
  // details shown after "keystroke simulation failed: ".
  virtual Status paste_keystroke() = 0;
  // Why a typed paste cannot reach other programs in this session (a Wayland session, where the
  // X11 keystroke reaches XWayland windows at most), or none.
  virtual std::optional<std::string> paste_unreachable() { return std::nullopt; }
};

// A global shortcut: modifiers and a key name ("Space", "Escape").
struct Shortcut {
  enum Modifier : std::uint32_t { ctrl = 1, shift = 2, alt = 4, super = 8 };
  std::uint32_t modifiers = 0;
  std::string key;
  bool operator==(const Shortcut&) const = default;
};

class GlobalShortcuts {
 public:
  // Called for every registered shortcut, pressed (true) or released (false), on the service's own
  // thread; it must return quickly.
  using Handler = std::function<void(const Shortcut&, bool pressed)>;
  virtual ~GlobalShortcuts() = default;
  // Set once, before the first registration.
  virtual void set_handler(Handler handler) = 0;
  // Errors: the service's text (another program holds the keys, no X11 display ...).
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual Status unregister_shortcut(const Shortcut& shortcut) = 0;
  virtual bool is_registered(const Shortcut& shortcut) = 0;
};

// What the keyboard watch reports: the Fn-key substitute (Right Ctrl) going down or up, the other
// modifiers, other keys and mouse buttons. `code` is the key or button number.
enum class RawKey { right_ctrl_down, right_ctrl_up, modifier_down, modifier_up, key_down, button_down };
struct RawKeyEvent {
  RawKey kind = RawKey::key_down;
  int code = 0;
};

class RawKeyWatch {
 public:
  using Sink = std::function<void(const RawKeyEvent&)>;
  virtual ~RawKeyWatch() = default;
  // Whether the session lets a program watch the keyboard without grabbing it (XInput2 raw events).
  virtual bool permitted() = 0;
  // Starts watching (once; later calls answer whether the watch runs). Events go to `sink` on the
  // watch's own thread, in order.
  virtual bool start(Sink sink) = 0;
  virtual bool running() = 0;
};

struct DictationIo {
  std::shared_ptr<FocusTracker> focus;
  std::shared_ptr<TextClipboard> clipboard;
  std::shared_ptr<KeySender> keys;
  std::shared_ptr<GlobalShortcuts> shortcuts;
  std::shared_ptr<RawKeyWatch> raw_keys;
  // Ends the services' waits for the display: the application cancels it at shutdown.
  util::runtime::CancellationToken shutdown;
};

// This process's id (the focused application may be ourselves).
std::int32_t own_process_id();

// The X11 session's focus tracker, key sender, global shortcuts and keyboard watch (their X work is
// the X11 owner's, on its one connection; without a display they refuse with a sentence). The
// clipboard is left empty: the desktop host fills it with its GTK clipboard.
DictationIo make_x11_dictation_io();

}  // namespace talvora_offline_lib::platform
