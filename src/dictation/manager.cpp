/*
 * Holds the manager's shared state and the helpers that change or report it. The config and
 * snapshot getters take the manager's lock themselves, while functions given a DictationInner
 * expect the caller to hold it. A phase change updates the state, shows or hides the widget,
 * requests the Esc shortcut and emits an event. Work that must not run under that lock is passed
 * to a background task.
 */
#include "dictation/manager.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "app/background_tasks.hpp"
#include "app/event_sink.hpp"
#include "app/windows.hpp"
#include "capture/capture_state.hpp"
#include "dictation/shortcuts.hpp"
#include "platform/dictation_io.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::dictation {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::dictation::manager";

}  // namespace

void MicStop::fire() {
  // The flag is raised before ownership is given up, so the capture has been told to end by the
  // time another owner can take the microphone.
  if (flag) flag->store(true, std::memory_order_release);
  if (owner) owner->release(capture::MicOwner::Owner::dictation);
}

void DictationInner::stop_mic() {
  if (!mic_stop) return;
  MicStop stop = std::move(*mic_stop);
  // Emptied before firing, so a second call finds nothing and the microphone is released once.
  mic_stop.reset();
  stop.fire();
}

DictationManager::DictationManager(std::shared_ptr<DictationServices> services) : services_(std::move(services)) {
  inner_.samples.reserve(65'536);
  inner_.frame_buf.reserve(1024);
}

DictationConfig dictation_manager_config(DictationManager& manager) {
  auto guard = manager.lock();
  return manager.inner().config;
}

DictationSnapshot snapshot_of(const DictationInner& g) {
  DictationSnapshot s;
  s.phase = g.phase;
  if (g.started_at) {
    const auto now = std::chrono::steady_clock::now();
    // Keeps a negative difference from being cast to a huge unsigned number.
    if (now > *g.started_at)
      s.elapsed_ms =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *g.started_at).count());
  }
  // A speech frame counts as 32 ms, so 10 frames report 320 ms.
  s.total_speech_ms = g.speech_frames * 32;
  // With 48,000 samples at a rate of 16,000 this gives 3.0 seconds.
  s.buffer_duration_s = static_cast<double>(g.samples.size()) / static_cast<double>(g.sample_rate);
  s.buffer_full = g.samples.size() >= g.max_samples;
  return s;
}

DictationSnapshot dictation_manager_snapshot(DictationManager& manager) {
  auto guard = manager.lock();
  return snapshot_of(manager.inner());
}

// Prepares the state for a session; the phase, generation, deliverable text and microphone stop
// are left as they are.
void reset_dictation_session(DictationInner& g) {
  g.last_speech_frame.reset();
  // Copied from the configuration, so storing a new configuration does not by itself change this
  // value.
  g.silence_to_end_ms = g.config.silence_to_end_ms;
  g.min_speech_ms = 300;
  g.no_speech_timeout_ms = 8000;
  g.vad_threshold = 0.5f;
  g.frames_seen = 0;
  g.speech_frames = 0;
  g.heard_speech = false;
  // Without a context, emit_dictation_state merely stores the phase, so a change that the widget
  // and listeners must see has to be emitted before this reset.
  g.session_ctx.reset();
  g.samples.clear();
  g.frame_buf.clear();
  g.level_history.clear();
  if (g.vad) g.vad->reset_state();
  g.started_at.reset();
  g.peak_level = 0;
  g.cancelled = false;
}

void emit_dictation_state(DictationInner& g, DictationPhase phase) {
  // Repeating the current phase has no effect: no second event and no widget call.
  if (g.phase == phase) return;
  g.phase = phase;
  if (!g.session_ctx) return;
  const std::shared_ptr<DictationServices>& app = g.session_ctx->app;
  std::shared_ptr<app::AppWindow> widget = app->windows ? app->windows->window(kWidgetLabel) : nullptr;
  if (!widget) {
    TLOG_WARN(kLogTarget, "dictation-widget window missing — show/hide skipped");
  } else {
    const bool show = busy(phase);
    // Called with the manager's lock held, which is why the registration itself is left to another
    // thread.
    set_esc_shortcut_wanted(app, show);
    // The host posts both to its main thread; neither waits for it.
    const Status shown = show ? widget->show() : widget->hide();
    if (!shown)
      TLOG_WARN(kLogTarget, fmt::format("dictation widget show/hide failed: {}", shown.error()),
                {"new_phase", phase_log_name(phase)});
  }
  const DictationSnapshot snapshot = snapshot_of(g);
  TLOG_INFO(kLogTarget, "dictation: emitting state-changed", {"phase", phase_log_name(phase)},
            {"elapsed_ms", snapshot.elapsed_ms});
  if (app->events) app->events->emit("dictation-state-changed", to_json(snapshot));
}

void spawn_dictation_task(DictationServices& app, std::string name,
                          std::function<void(const util::runtime::CancellationToken& stop)> fn, DetachedOn detached) {
  if (!app.tasks) {
    // Without a task registry nothing can request a stop, so the function gets a token that is
    // never cancelled and must end by itself.
    if (detached == DetachedOn::thread)
      std::thread([fn = std::move(fn)] { fn(util::runtime::CancellationToken::never()); }).detach();
    else
      util::runtime::blocking_pool().spawn_detached(
          [fn = std::move(fn)] { fn(util::runtime::CancellationToken::never()); });
    return;
  }
  app::BackgroundTasks::Task task = [fn = std::move(fn)](const util::runtime::CancellationToken& stop) -> Status {
    fn(stop);
    return {};
  };
  if (detached == DetachedOn::thread)
    app.tasks->spawn_on_own_thread(std::move(name), std::move(task));
  else
    app.tasks->spawn(std::move(name), std::move(task));
}

void set_esc_shortcut_wanted(const std::shared_ptr<DictationServices>& app, bool wanted) {
  // The atomic exchange lets just the caller that changes the value start an update: false to true
  // spawns one, true to true returns.
  if (app->esc.wanted.exchange(wanted) == wanted) return;
  // Never on the caller's thread: it holds the manager's lock. Once shutdown began no update runs.
  spawn_dictation_task(
      *app, "dictation Esc shortcut", [app](const util::runtime::CancellationToken&) { update_esc_shortcut(*app); },
      DetachedOn::thread);
}

void update_esc_shortcut(DictationServices& app) {
  std::lock_guard lock(app.esc.update_lock);
  // Read under the update lock, not passed in by the task, so late updates follow the newest wish.
  // If Esc is wanted and then unwanted before either task runs, both read false and register
  // nothing.
  const bool wanted = app.esc.wanted.load();
  if (!app.io || !app.io->shortcuts) return;
  platform::GlobalShortcuts& service = *app.io->shortcuts;
  const bool registered = service.is_registered(kEscShortcut);
  // Stays a success when the registration already matches the wish, so no warning is logged.
  Status done;
  if (wanted && !registered) done = service.register_shortcut(kEscShortcut);
  if (!wanted && registered) done = service.unregister_shortcut(kEscShortcut);
  if (!done) TLOG_WARN(kLogTarget, fmt::format("dictation: Esc shortcut update failed: {}", done.error()), {"wanted", wanted});
}

}  // namespace talvora_offline_lib::dictation
