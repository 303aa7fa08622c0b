#pragma once
// The two global shortcuts of dictation: the fixed dictation shortcut Ctrl+Shift+Space (Command on
// macOS, Control elsewhere, as the front end's rule) and Esc, registered only while a session is busy.
#include <string_view>

#include "platform/dictation_io.hpp"

namespace talvora_offline_lib::dictation {

inline const platform::Shortcut kDictationShortcut{platform::Shortcut::ctrl | platform::Shortcut::shift, "Space"};
inline const platform::Shortcut kEscShortcut{0, "Escape"};
inline constexpr std::string_view kDictationShortcutLabel = "Ctrl+Shift+Space";

}  // namespace talvora_offline_lib::dictation
