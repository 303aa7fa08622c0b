#pragma once
// The native message box, for the one message that must reach the user without the application's own
// windows: the start-up failure.
#include <string_view>

namespace talvora_offline_lib::platform {

enum class [[nodiscard]] MessageBoxOutcome {
  dismissed,   // shown, and the user closed it
  no_display,  // no graphical session to show it in; nothing was shown
};

// A modal error-level message box with a title, the text, one OK button and no parent window. Blocks
// the calling thread (which must be the main thread) until it is dismissed.
MessageBoxOutcome show_error_message_box(std::string_view title, std::string_view text);

}  // namespace talvora_offline_lib::platform
