/*
 * Builds a back end from HeadlessOptions by filling SetupOptions, running setup and wrapping the
 * resulting state with its event sink. The system probe, keep-awake, audio and secret store are
 * replaced by fakes when the caller gives none; other services are passed on even when empty.
 * Commands then go through the state's own table, and both destruction and move assignment pass
 * through shutdown before the held state is let go.
 */
#include "startup/headless.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "app/file_opener.hpp"
#include "platform/fake/fake_audio_system.hpp"
#include "platform/fake/fake_keep_awake.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_system_probe.hpp"
#include "startup/setup.hpp"

namespace talvora_offline_lib::startup {

using app::AppState;
using app::CommandResult;
using app::RecordingEventSink;

HeadlessApp::HeadlessApp(std::shared_ptr<AppState> state, std::shared_ptr<RecordingEventSink> events)
    : state_(std::move(state)), events_(std::move(events)) {}

HeadlessApp::HeadlessApp(HeadlessApp&&) noexcept = default;

HeadlessApp& HeadlessApp::operator=(HeadlessApp&& other) noexcept {
  if (this != &other) {
    // The state held so far is shut down before it is replaced. The moved-from object is left with
    // a null state, so its own destructor does nothing.
    shutdown();
    state_ = std::move(other.state_);
    events_ = std::move(other.events_);
  }
  return *this;
}

HeadlessApp::~HeadlessApp() { shutdown(); }

CommandResult HeadlessApp::call(std::string_view name, std::string_view payload_json) const {
  return state_->commands->call(*state_, name, payload_json);
}

void HeadlessApp::shutdown() {
  // A successful shutdown keeps state_ set, so state() still works afterwards.
  if (!state_ || startup::shutdown(*state_)) return;
  // A body left behind still uses the state: it stays for the rest of the process.
  static std::mutex mutex;
  // Allocated once and never deleted, so no static destructor releases these states at process
  // exit.
  static auto* kept = new std::vector<std::shared_ptr<AppState>>();
  std::lock_guard lock(mutex);
  kept->push_back(state_);
}

Result<HeadlessApp> headless_start(HeadlessOptions options) {
  auto events = std::make_shared<RecordingEventSink>();
  SetupOptions setup_options;
  // The default path must be built before data_dir is moved from on the next assignment.
  setup_options.bridge_socket = options.bridge_socket.value_or(options.data_dir / "bridge.sock");
  setup_options.data_dir = std::move(options.data_dir);
  setup_options.args = std::move(options.args);
  setup_options.system_probe = options.system_probe ? std::move(options.system_probe)
                                                    : std::make_shared<platform::FakeSystemProbe>();
  setup_options.keep_awake =
      options.keep_awake ? std::move(options.keep_awake) : std::make_shared<platform::FakeKeepAwake>();
  setup_options.windows = std::move(options.windows);
  setup_options.audio = options.audio ? std::move(options.audio) : std::make_shared<platform::FakeAudioSystem>();
  setup_options.notifier = std::move(options.notifier);
  setup_options.meeting_probe = std::move(options.meeting_probe);
  setup_options.secrets =
      options.secrets ? std::move(options.secrets) : std::make_shared<platform::FakeSecretStore>();
  // Setup and the returned HeadlessApp share this one sink, which is how events() sees what the
  // back end emits.
  setup_options.events = events;
  setup_options.clock = std::move(options.clock);
  setup_options.start_background_tasks = options.start_background_tasks;
  setup_options.dictation_io = std::move(options.dictation_io);
  setup_options.open_mic = std::move(options.open_mic);
  auto started = setup(std::move(setup_options));
  if (!started) return err(std::move(started.error().text));
  auto state = std::move(*started);
  state->file_opener = std::make_shared<app::RecordingFileOpener>();
  return HeadlessApp(std::move(state), std::move(events));
}

}  // namespace talvora_offline_lib::startup
