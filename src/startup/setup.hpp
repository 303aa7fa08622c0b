#pragma once
// The setup step: turns a data folder into a running back end. It creates the folder, takes the
// instance lock, opens and migrates the library, builds the process-wide state in order, registers
// every command, starts the background tasks and runs the start-up clean-up. Either every step
// completes or the first failure is returned; the text is what the start-up failure dialog shows.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/startup_failure.hpp"
#include "dictation/manager.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::platform {
class AudioSystem;
struct DictationIo;
class KeepAwake;
class MeetingProbe;
class Notifier;
class SecretStore;
class SystemProbe;
}  // namespace talvora_offline_lib::platform

namespace talvora_offline_lib::meeting {
struct AfterMeetingContext;
}  // namespace talvora_offline_lib::meeting

namespace talvora_offline_lib::app {
struct AppState;
class EventSink;
class WindowRegistry;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::startup {

inline constexpr std::string_view kInstanceLockFileName = "talvora.lock";

struct SetupOptions {
  // The application data folder; the application passes util::app_data_dir().
  std::filesystem::path data_dir;
  // The whole command line, program path first (--background, files to open).
  std::vector<std::string> args;
  // Platform services; the system probe is required, the others may be absent.
  std::shared_ptr<platform::SystemProbe> system_probe;
  std::shared_ptr<platform::KeepAwake> keep_awake;
  // The sound system for recording; absent: this machine's.
  std::shared_ptr<platform::AudioSystem> audio;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<app::WindowRegistry> windows;
  // What meeting detection watches; absent: detection answers commands but watches nothing.
  std::shared_ptr<platform::MeetingProbe> meeting_probe;
  // Where the API keys live; absent: the session's Secret Service.
  std::shared_ptr<platform::SecretStore> secrets;
  // Dictation's desktop edge (focus, clipboard, keystrokes, shortcuts, keyboard watch); absent: none
  // of them (dictation then offers no shortcut and cannot paste).
  std::shared_ptr<platform::DictationIo> dictation_io;
  // Opens the default microphone for dictation; empty: dictation refuses to start (no microphone).
  dictation::MicOpener open_mic;
  // Where events go; absent: nowhere until a sink is added (a FanOutEventSink is made).
  std::shared_ptr<app::EventSink> events;
  // The time the start-up clean-up compares with; empty: the system clock.
  util::Clock clock;
  // Tests of single commands may leave the background tasks out (the assistant bridge with them).
  bool start_background_tasks = true;
  // Where the assistant bridge listens; absent: bridge.sock in util::app_support_dir(), the folder
  // the --mcp process looks in.
  std::optional<std::filesystem::path> bridge_socket;
};

// Runs the setup step. Errors: "app_data_dir: {}", "create app data dir {}: {}", the instance
// lock's text (of the kind instance_running when another instance holds the folder), and the
// library's opening and migration texts.
app::StartupResult<std::shared_ptr<app::AppState>> setup(SetupOptions options);

// The after-meeting command's view of the state: the library, the settings, and the assistant
// activity log for its outcome (the application log alone when the state has none).
meeting::AfterMeetingContext after_meeting_context(const app::AppState& state);

// How long shutdown waits, all in all, for the commands and background work still running once
// their token is cancelled.
inline constexpr std::chrono::seconds kQuitGrace{5};
// How much of the grace a recording's stop may take at quit; the rest is the other waits'.
inline constexpr std::chrono::seconds kRecordingStopShare{3};

// Ends what setup started, in order: cancels the shutdown token, waits for the commands still
// running, stops the background tasks and joins the workers, waits for the looks outside the data
// folder still under way (util::outside), kills every child process still
// registered, and releases the instance lock. Idempotent. The waits end together at kQuitGrace:
// what is committed stays; when something still runs then, the jobs still `running` are marked
// interrupted (as the next start would), the library is closed to every later write, the callers
// still waiting are answered that Morvane is shutting down, and the answer is false. The process
// must then end without destroying the state (exit_leaving_work), which what was left behind still
// uses. Answers true when everything ended; the state itself (database, settings) then stays
// usable for reading until it is destroyed.
[[nodiscard]] bool shutdown(app::AppState& state);

// Ends the process at once with `code` after a shutdown that left work behind: the log is flushed
// and no destructor runs, so nothing left behind finds its state gone.
[[noreturn]] void exit_leaving_work(int code);

}  // namespace talvora_offline_lib::startup
