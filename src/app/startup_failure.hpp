#pragma once
// The start-up failure message: the last thing a desktop process that cannot start does.
#include <string>
#include <string_view>

namespace talvora_offline_lib::app {

inline constexpr std::string_view kFatalStartupTitle = "Talvora can't start";

// The message box text around the failure's display text, which is shown unchanged.
std::string fatal_startup_message(std::string_view details);

// Logs the failure, shows the message (a modal message box when a display is available, otherwise on
// standard error) and ends the process with status 1 without further clean-up. Main thread only.
[[noreturn]] void show_fatal_startup_dialog(std::string_view details);

}  // namespace talvora_offline_lib::app
