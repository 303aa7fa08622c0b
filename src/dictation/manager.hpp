#pragma once
// The dictation manager: the one owner of everything dictation knows at run time (configuration,
// phase, the running session's counters and staged audio, the handles a session needs). One mutex
// guards the whole record; it is never held while waiting for audio, the speech engine or the user.
// Tasks that outlive their session compare their session id with `generation` under the lock and
// then leave the record alone.
//
//   auto guard = manager->lock();
//   DictationInner& g = manager->inner();
//   if (g.generation != session_id) return;  // a newer session owns the record
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/records.hpp"
#include "pipeline/vad.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
class BackgroundTasks;
class EventSink;
class WindowRegistry;
}  // namespace talvora_offline_lib::app
namespace talvora_offline_lib::pipeline::stt {
class SttState;
}
namespace talvora_offline_lib::llm {
class LlmDispatch;
}
namespace talvora_offline_lib::settings {
class SettingsState;
}
namespace talvora_offline_lib::platform {
struct DictationIo;
}
namespace talvora_offline_lib::capture {
class MicOwner;
}

namespace talvora_offline_lib::dictation {

class HotkeyState;
class FnKeyListener;

inline constexpr std::string_view kWidgetLabel = "dictation-widget";

// The microphone as dictation sees it: a stop flag and the next 16 kHz mono buffer. The microphone
// thread closes its end once the flag is set.
struct OpenedMic {
  std::shared_ptr<std::atomic<bool>> stop;
  // The next buffer; WaitError::cancelled once the token is cancelled, WaitError::timed_out at the
  // deadline, WaitError::closed once the thread ended.
  std::function<util::runtime::WaitResult<std::vector<float>>(const util::runtime::CancellationToken&,
                                                              util::runtime::Deadline)>
      next;
};
// Opens the default input device with a channel of `capacity` buffers, waiting for the thread's
// ready report. The error is the capture error's text.
using MicOpener = std::function<Result<OpenedMic>(std::size_t capacity)>;

// Whether the Esc shortcut is meant to be registered, and the lock that serialises its updates.
struct EscRegistration {
  std::atomic<bool> wanted{false};
  std::mutex update_lock;
};

// The handles a session reaches the rest of the application with (the "application handle").
struct DictationServices {
  std::shared_ptr<app::EventSink> events;
  std::shared_ptr<app::WindowRegistry> windows;  // may be null (headless)
  std::shared_ptr<pipeline::stt::SttState> stt;
  std::shared_ptr<settings::SettingsState> settings;  // may be null: the engine choice then reads "whisper"
  std::filesystem::path data_dir;
  std::shared_ptr<llm::LlmDispatch> llm;  // may be null
  std::shared_ptr<platform::DictationIo> io;
  MicOpener open_mic;  // empty: no microphone on this system
  // The microphone claim recording and dictation share: whoever takes it opens the microphone.
  std::shared_ptr<capture::MicOwner> mic_owner;
  std::shared_ptr<HotkeyState> hotkeys;
  std::shared_ptr<FnKeyListener> fn_key;
  // The application's background tasks: shutdown stops the work dictation starts (the listening
  // loop, the speech engine's work, the Esc updates) and waits for it. Absent (a manager without an
  // application): that work runs detached.
  std::shared_ptr<app::BackgroundTasks> tasks;
  EscRegistration esc;
  // Last press of the dictation shortcut not yet followed by a release.
  std::mutex last_press_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_press;
};

struct DictationSessionCtx {
  std::shared_ptr<DictationServices> app;
  std::optional<std::int32_t> target_app;
  std::shared_ptr<pipeline::stt::SttState> stt;
  std::uint64_t session_id = 0;
};

// The running microphone's stop flag with the microphone claim it holds. Firing sets the flag and
// frees the claim.
struct MicStop {
  std::shared_ptr<std::atomic<bool>> flag;
  std::shared_ptr<capture::MicOwner> owner;
  void fire();
};

struct DictationInner {
  std::optional<std::uint64_t> last_speech_frame;
  std::uint64_t silence_to_end_ms = 1500;
  std::uint64_t min_speech_ms = 300;
  std::uint64_t no_speech_timeout_ms = 8000;
  float vad_threshold = 0.5f;
  std::uint64_t frames_seen = 0;
  std::uint64_t speech_frames = 0;
  bool heard_speech = false;
  std::optional<DictationSessionCtx> session_ctx;
  std::vector<float> samples;
  std::uint64_t max_samples = 960'000;
  std::uint32_t sample_rate = 16000;
  std::vector<float> frame_buf;
  std::deque<float> level_history;
  std::optional<pipeline::SileroVad> vad;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  DictationConfig config;
  std::uint64_t generation = 0;
  std::optional<MicStop> mic_stop;
  float peak_level = 0;
  bool cancelled = false;
  DictationPhase phase = DictationPhase::idle;
  // The text of the last result delivered, until it is pasted once; nothing else is pasted.
  std::optional<std::string> deliverable_text;

  // Takes `mic_stop` out of the record and fires it (nothing when absent).
  void stop_mic();
};

class DictationManager : public std::enable_shared_from_this<DictationManager> {
 public:
  explicit DictationManager(std::shared_ptr<DictationServices> services);

  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The record; only while lock() is held.
  DictationInner& inner() { return inner_; }
  const std::shared_ptr<DictationServices>& services() const { return services_; }

 private:
  std::mutex mutex_;
  DictationInner inner_;
  std::shared_ptr<DictationServices> services_;
};

DictationConfig dictation_manager_config(DictationManager& manager);
DictationSnapshot dictation_manager_snapshot(DictationManager& manager);
// The snapshot of a record whose lock the caller holds.
DictationSnapshot snapshot_of(const DictationInner& g);

// With the lock held: empties the session's counters and buffers, drops the context and zeroes the
// VAD's state; keeps phase, generation, config, mic_stop and the caps.
void reset_dictation_session(DictationInner& g);

// With the lock held: the one writer of `phase`. Shows or hides the widget, registers or
// unregisters Esc (off the caller's thread) and emits `dictation-state-changed`. Silent without a
// session context.
void emit_dictation_state(DictationInner& g, DictationPhase phase);

// Where `fn` runs: on the blocking pool, or on a thread of its own for work that waits on a device
// or a model's load (with background tasks still one of them, so shutdown waits for it).
enum class DetachedOn { pool, thread };

// Runs `fn` once as one of the application's background tasks, with the shutdown token (never
// cancelled without tasks). Not run at all once shutdown began: `fn` is then dropped unrun.
void spawn_dictation_task(DictationServices& app, std::string name,
                          std::function<void(const util::runtime::CancellationToken& stop)> fn,
                          DetachedOn detached = DetachedOn::pool);

// Records the wanted Esc registration; a change starts a task that applies the latest value.
void set_esc_shortcut_wanted(const std::shared_ptr<DictationServices>& app, bool wanted);
void update_esc_shortcut(DictationServices& app);

}  // namespace talvora_offline_lib::dictation
