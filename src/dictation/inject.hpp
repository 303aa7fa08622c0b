#pragma once
// Delivering dictated text: the clipboard alone, or the clipboard, the application that had the
// focus brought back, the paste keystroke and the previous clipboard text put back once the target
// has taken ours. Only the last result the back end delivered is pasted, once it goes out.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/manager.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::platform {
struct DictationIo;
}

namespace talvora_offline_lib::dictation {

// How long the previous clipboard text waits for the target to take ours before it is put back.
inline constexpr std::chrono::milliseconds kRestoreLimit{500};

struct PasteRequest {
  std::string text;
  std::optional<std::int32_t> target_app;
  bool auto_paste = false;
};

struct InjectError {
  enum class Kind { EmptyText, AccessibilityDenied, ClipboardFailed, KeystrokeFailed };
  Kind kind = Kind::EmptyText;
  std::string detail;
  // "refusing to inject empty text", "clipboard error: {}", "keystroke simulation failed: {}", or
  // the Accessibility sentence.
  std::string text() const;
};

// How the text went out. `left_on_clipboard`: auto-paste could not confirm that the target took
// the text (no request for it from the focused application after the keystroke within
// kRestoreLimit: a terminal ignores Ctrl+V, and a clipboard manager's request does not count; or
// the session is one the keystroke cannot reach), so the dictated text stays on the clipboard for
// the user to paste and the earlier text is not put back.
enum class Delivery { auto_pasted, clipboard, left_on_clipboard };

// Runs on the caller's thread (the clipboard posts its own work to the GTK thread and must stay free
// to serve the target while this waits).
Expected<Delivery, InjectError> inject_text(platform::DictationIo& io, const PasteRequest& request);

// The text without control characters other than line feed and tab.
std::string without_control_characters(std::string_view text);

// The command: "auto_pasted", "clipboard" or "left_on_clipboard", or the error text. Refuses any
// text but the last result, and that one once it was delivered; a failed delivery, and one left on
// the clipboard, leave it deliverable (Retry), unless a new dictation has started since.
Result<std::string> paste_dictation_text(DictationManager& manager, std::string_view text);

}  // namespace talvora_offline_lib::dictation
