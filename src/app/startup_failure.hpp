#pragma once
// The start-up failure: why the back end did not start, and the message that is the last thing a
// desktop process that cannot start does.
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace talvora_offline_lib::app {

// Why a start failed: another instance holds the data folder (a second start may hand over to it),
// or anything else. `text` is what the failure dialog shows.
struct StartupError {
  enum class Kind { instance_running, other };
  Kind kind = Kind::other;
  std::string text;

  // The text errors of the start-up steps are of the kind `other`.
  StartupError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  StartupError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
};

template <typename T>
using StartupResult = Expected<T, StartupError>;

inline constexpr std::string_view kFatalStartupTitle = "Talvora can't start";

// The message box text around the failure's display text, which is shown unchanged.
std::string fatal_startup_message(std::string_view details);

// Logs the failure, shows the message (a modal message box when a display is available, otherwise on
// standard error) and ends the process with status 1 without further clean-up. Main thread only.
[[noreturn]] void show_fatal_startup_dialog(std::string_view details);

}  // namespace talvora_offline_lib::app
