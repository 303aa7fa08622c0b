#pragma once
// The back end without a desktop host: setup over a given data folder with fake platform services.
// Command tests call the real table through it; tools and the development server run on it.
//
//   auto app = TRY(headless_start({.data_dir = dir}));
//   auto reply = app.call("set_asr_engine", R"({"request":{"engine":"parakeet"}})");
//   app.events().take();  // what the back end emitted
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"
#include "dictation/manager.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::platform {
class AudioSystem;
struct DictationIo;
class FakeSystemProbe;
class KeepAwake;
class MeetingProbe;
class Notifier;
class SecretStore;
}  // namespace talvora_offline_lib::platform

namespace talvora_offline_lib::app {
struct AppState;
class RecordingEventSink;
class WindowRegistry;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::startup {

struct HeadlessOptions {
  std::filesystem::path data_dir;
  std::vector<std::string> args{"talvora-offline"};
  // Absent: a FakeSystemProbe with its defaults.
  std::shared_ptr<platform::FakeSystemProbe> system_probe;
  // Absent: a FakeKeepAwake.
  std::shared_ptr<platform::KeepAwake> keep_awake;
  // Absent: an empty FakeSecretStore (tests never reach the user's keyring).
  std::shared_ptr<platform::SecretStore> secrets;
  // Absent: meeting detection watches nothing (its commands still answer).
  std::shared_ptr<platform::MeetingProbe> meeting_probe;
  // Absent: a FakeAudioSystem (tests never reach the machine's sound server).
  std::shared_ptr<platform::AudioSystem> audio;
  // Absent: no system notifications are shown.
  std::shared_ptr<platform::Notifier> notifier;
  // Absent: no windows at all.
  std::shared_ptr<app::WindowRegistry> windows;
  util::Clock clock;
  bool start_background_tasks = true;
  // Where the assistant bridge listens; absent: bridge.sock in the data folder, so a test never
  // reaches the user's own socket.
  std::optional<std::filesystem::path> bridge_socket;
  // Dictation's desktop edge and microphone; absent: none (see SetupOptions).
  std::shared_ptr<platform::DictationIo> dictation_io;
  dictation::MicOpener open_mic;
};

// A started back end. Shuts down when destroyed (or earlier with shutdown()).
class HeadlessApp {
 public:
  HeadlessApp(std::shared_ptr<app::AppState> state, std::shared_ptr<app::RecordingEventSink> events);
  HeadlessApp(HeadlessApp&&) noexcept;
  HeadlessApp& operator=(HeadlessApp&&) noexcept;
  ~HeadlessApp();

  app::AppState& state() const { return *state_; }
  std::shared_ptr<app::AppState> shared_state() const { return state_; }
  app::RecordingEventSink& events() const { return *events_; }

  // Runs a command to its end on this thread through the real table.
  app::CommandResult call(std::string_view name, std::string_view payload_json = "{}") const;

  // startup::shutdown on the state. Idempotent.
  void shutdown();

 private:
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<app::RecordingEventSink> events_;
};

// Errors are setup's.
Result<HeadlessApp> headless_start(HeadlessOptions options);

}  // namespace talvora_offline_lib::startup
