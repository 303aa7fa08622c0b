/*
 * Logs a failed start, shows its text to the user and ends the process with status 1. The order of
 * the steps matters: _Exit runs no destructors and no atexit handlers, so nothing after it could
 * still write the log, and the flush has to come before it.
 */
#include "app/startup_failure.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/message_box.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::app {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::util::fatal";

}  // namespace

std::string fatal_startup_message(std::string_view details) {
  return fmt::format(
      "Talvora couldn't finish starting up.\n\n{}\n\nThis usually means the disk is full or the app's data folder "
      "isn't writable. Free up some space or check the folder's permissions, then open Talvora again.\n\nIf it "
      "keeps happening, please get in touch and include this message.",
      details);
}

void show_fatal_startup_dialog(std::string_view details) {
  TLOG_ERROR(kLogTarget, "fatal: startup failed — showing dialog and exiting", {"details", details});
  const std::string message = fatal_startup_message(details);
  if (platform::show_error_message_box(kFatalStartupTitle, message) == platform::MessageBoxOutcome::no_display) {
    // Only the no_display outcome leads here; after any other outcome nothing is printed. Title
    // and message are joined into one buffer, so standard error gets the same text as the box.
    const std::string text = fmt::format("{}\n\n{}\n", kFatalStartupTitle, message);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  // The ERROR line above is worth keeping in the file for a diagnostics export; give the writer a
  // moment, never more.
  log::flush_for(std::chrono::milliseconds(500));
  std::_Exit(1);
}

}  // namespace talvora_offline_lib::app
