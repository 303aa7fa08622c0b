#include "dictation/session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <future>

#include "app/background_tasks.hpp"
#include "app/event_sink.hpp"
#include "capture/capture_state.hpp"
#include "dictation/transcribe.hpp"
#include "models/models_folder.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::dictation {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "talvora_offline_lib::dictation::session";
constexpr auto kAudioWatchdog = std::chrono::seconds(5);
constexpr auto kLevelInterval = std::chrono::milliseconds(66);
constexpr std::size_t kFrame = 512;
constexpr std::size_t kLevelHistory = 47;
constexpr std::size_t kMicSampleRate = 16000;  // what the microphone thread hands the loop
constexpr std::size_t kSilentSamplesBeforeNoSound = 5 * kMicSampleRate;

std::unexpected<DictationError> refuse(DictationError::Kind kind) { return std::unexpected(DictationError{std::move(kind)}); }

void prewarm_dictation_engine(DictationSessionCtx ctx) {
  if (!ctx.stt) return;
  if (auto ready = prepare_dictation_engine(*ctx.app, *ctx.stt); !ready)
    TLOG_INFO(kLogTarget, fmt::format("dictation: speech model not loaded at start: {}", ready.error().text()));
}

using DetectorLoad = std::optional<std::future<Result<pipeline::SileroVad>>>;

// The application's shutdown token: the looks at the models folder and the detector's load wait
// with it (the folder may lie on a mount that stopped answering). None without an application.
util::runtime::CancellationToken shutdown_token(const DictationServices& app) {
  return app.tasks ? app.tasks->stop_token() : util::runtime::CancellationToken::never();
}

// The detector's load, begun while the microphone opens: on a thread of its own, never on a fixed
// pool, the load itself through the models folder's wait (until shutdown, or the load's limit), so
// whoever waits for this future waits no longer than that.
DetectorLoad begin_detector_load(std::filesystem::path path, util::runtime::CancellationToken shutdown) {
  return std::async(std::launch::async, [path = std::move(path), shutdown = std::move(shutdown)] {
    return pipeline::load_silero_vad(path, {.cancel = shutdown}, 1);
  });
}

// Waits, without the lock, for a detector load this start began, and keeps the detector for the next
// start unless the manager has one already: no load is left running with nobody to wait for it (at
// exit it would still be inside ONNX Runtime). Takes and gives back the caller's lock.
void keep_loaded_detector(std::unique_lock<std::mutex>& guard, DictationInner& g, DetectorLoad& load) {
  if (!load) return;
  guard.unlock();
  Result<pipeline::SileroVad> loaded = [&]() -> Result<pipeline::SileroVad> {
    try {
      return load->get();
    } catch (const std::exception& e) {
      return err(fmt::format("join: {}", e.what()));
    }
  }();
  load.reset();
  guard.lock();
  if (loaded && !g.vad) g.vad = std::move(*loaded);
}

// With the lock held: shutdown ends the session where it stands. The microphone stops and the record
// is left as a cancelled session leaves it, but silently: no window changes and no event goes out.
void end_for_shutdown(DictationInner& g, const DictationSessionCtx& ctx) {
  if (g.generation != ctx.session_id || !capturing(g.phase)) return;
  TLOG_INFO(kLogTarget, "dictation: listening ended (shutting down)");
  g.stop_mic();
  reset_dictation_session(g);
  emit_dictation_state(g, DictationPhase::aborted);  // without a context: the phase alone
}

// The listening loop on its way to its task. A task that never runs (shutdown began first) drops it
// unrun: its session then ends as shutdown ends a running one, so the microphone is not left open.
struct PendingLoop {
  std::optional<ListeningLoop> loop;
  ListeningLoop take() {
    ListeningLoop taken = std::move(*loop);
    loop.reset();
    return taken;
  }
  ~PendingLoop() {
    if (!loop) return;
    auto guard = loop->manager->lock();
    keep_loaded_detector(guard, loop->manager->inner(), loop->vad_load);
    end_for_shutdown(loop->manager->inner(), loop->ctx);
  }
};

// Hands the staged utterance to transcription; the lock is released here.
void finish_utterance(std::unique_lock<std::mutex>& guard, DictationManager& manager, DictationInner& g,
                      const DictationSessionCtx& ctx) {
  std::vector<float> samples = std::move(g.samples);
  g.samples = {};
  g.samples.reserve(65'536);
  emit_dictation_state(g, DictationPhase::inferring);
  g.stop_mic();
  guard.unlock();
  spawn_dictation_transcription(manager.shared_from_this(), ctx, std::move(samples));
}

}  // namespace

float level_of(std::span<const float> buffer) {
  if (buffer.empty()) return 0;
  double sum = 0;
  for (float s : buffer) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(buffer.size()));
  if (rms <= 0.001) return 0;
  return static_cast<float>(std::clamp((20.0 * std::log10(rms) + 60.0) / 50.0, 0.0, 1.0));
}

float vad_gain(float peak) {
  if (!(peak > 0.000001f && peak < 0.3f)) return 1;
  return std::min(0.7f / peak, 30.0f);
}

void raise_dictation_hint(std::unique_lock<std::mutex>& guard, DictationInner& g, DictationServices& app,
                          DictationEnding ending) {
  g.stop_mic();
  g.samples.clear();
  const Hint hint = ending_hint(ending, g.peak_level);
  emit_dictation_state(g, DictationPhase::aborted);
  guard.unlock();
  emit_dictation_error(app, hint.title, hint.message);
}

Expected<void, DictationError> start_dictation_session(const std::shared_ptr<DictationManager>& manager,
                                                       std::optional<std::int32_t> target_app) {
  const std::shared_ptr<DictationServices>& app = manager->services();
  {
    auto guard = manager->lock();
    if (busy(manager->inner().phase)) return refuse(DictationError::AlreadyActive{});
  }
  // The microphone claim decides between a recording and dictation: whoever takes it opens the
  // microphone, the other is refused.
  if (!app->mic_owner->try_claim(capture::MicOwner::Owner::dictation)) {
    if (app->mic_owner->owner() == capture::MicOwner::Owner::dictation) return refuse(DictationError::AlreadyActive{});
    return refuse(DictationError::MicBusy{});
  }
  MicStop pending{std::make_shared<std::atomic<bool>>(false), app->mic_owner};

  // Each look waits at most util::outside's limit for a look, or until shutdown.
  const util::runtime::CancellationToken shutdown = shutdown_token(*app);
  auto folder = models::models_dir(app->data_dir, shutdown);
  if (!folder) {
    pending.fire();
    return refuse(DictationError::Internal{"model_path: " + folder.error()});
  }
  const std::filesystem::path vad_path = *folder / std::string(pipeline::kVadModelFile);
  auto vad_file = util::outside::stat(vad_path.string(), shutdown, util::runtime::kNoDeadline);
  if (!vad_file) {
    pending.fire();
    return refuse(DictationError::Internal{"model_path: " + vad_file.error()});
  }
  if (!*vad_file || !(*vad_file)->is_regular() || (*vad_file)->size == 0) {
    pending.fire();
    return refuse(
        DictationError::VadMissing{fmt::format("silero-vad not downloaded (expected at {})", vad_path.string())});
  }

  DetectorLoad vad_load;
  DictationSessionCtx ctx;
  {
    auto guard = manager->lock();
    DictationInner& g = manager->inner();
    // Another start may have passed the first check meanwhile; the claim keeps it from getting
    // here, but a cancelled start that still opens its microphone does not hold it any more.
    if (busy(g.phase)) {
      pending.fire();
      return refuse(DictationError::AlreadyActive{});
    }
    // Only a start that goes on loads the detector: every path from here waits for the load.
    if (!g.vad) vad_load = begin_detector_load(vad_path, shutdown);
    reset_dictation_session(g);
    g.deliverable_text.reset();
    g.generation += 1;
    g.started_at = Clock::now();
    g.session_ctx = DictationSessionCtx{app, target_app, app->stt, g.generation};
    g.mic_stop = pending;
    ctx = *g.session_ctx;
    emit_dictation_state(g, DictationPhase::starting);
  }

  Result<OpenedMic> mic = app->open_mic ? app->open_mic(kDictationChannelBuffers)
                                        : Result<OpenedMic>(err("no microphone input on this system"));
  if (!mic) {
    auto guard = manager->lock();
    DictationInner& g = manager->inner();
    // A newer session may own the record by now (this one was cancelled while its microphone
    // opened): its phase, context and microphone claim are left alone.
    // The detector that was loading is kept for the next start rather than left loading behind.
    keep_loaded_detector(guard, g, vad_load);
    if (g.generation == ctx.session_id) {
      g.stop_mic();
      emit_dictation_state(g, DictationPhase::idle);
      g.session_ctx.reset();
      g.started_at.reset();
    }
    return refuse(DictationError::MicSpawn{mic.error()});
  }

  {
    auto guard = manager->lock();
    DictationInner& g = manager->inner();
    if (g.generation != ctx.session_id || !capturing(g.phase)) {
      TLOG_INFO(kLogTarget, "dictation: session ended while the mic opened; closing it");
      mic->stop->store(true, std::memory_order_release);
      keep_loaded_detector(guard, g, vad_load);
      return {};
    }
    // The record's stop now reaches the running microphone thread; the claim goes with it.
    g.mic_stop->flag = mic->stop;
  }
  spawn_dictation_task(*ctx.app, "dictation prewarm",
                       [ctx](const util::runtime::CancellationToken&) { prewarm_dictation_engine(ctx); });
  auto listening = std::make_shared<PendingLoop>();
  listening->loop.emplace(ListeningLoop{manager, std::move(*mic), std::move(vad_load), ctx});
  spawn_dictation_task(
      *ctx.app, "dictation listening",
      [listening](const util::runtime::CancellationToken& stop) { run_dictation_session(listening->take(), stop); },
      DetachedOn::thread);
  return {};
}

void run_dictation_session(ListeningLoop loop, const util::runtime::CancellationToken& stop) {
  DictationManager& manager = *loop.manager;
  DictationServices& app = *loop.ctx.app;
  const DictationSessionCtx& ctx = loop.ctx;
  const auto t0 = Clock::now();

  if (loop.vad_load) {
    Result<pipeline::SileroVad> loaded = [&]() -> Result<pipeline::SileroVad> {
      try {
        return loop.vad_load->get();
      } catch (const std::exception& e) {
        return err(fmt::format("join: {}", e.what()));
      }
    }();
    auto guard = manager.lock();
    DictationInner& g = manager.inner();
    if (stop.is_cancelled()) {
      if (loaded) g.vad = std::move(*loaded);
      end_for_shutdown(g, ctx);
      return;
    }
    if (!loaded) {
      TLOG_ERROR(kLogTarget, fmt::format("dictation: Silero VAD failed to load: {}", loaded.error()));
      if (g.generation == ctx.session_id && capturing(g.phase)) {
        g.stop_mic();
        g.samples.clear();
        emit_dictation_state(g, DictationPhase::aborted);
        guard.unlock();
        emit_dictation_error(app, "Dictation failed", "The speech detector did not load");
      }
      return;
    }
    g.vad = std::move(*loaded);
  }

  // The first sounding buffer sends its level at once; later ones at most every kLevelInterval.
  std::optional<Clock::time_point> last_level;
  std::size_t silent_samples = 0;
  while (true) {
    auto buffer = loop.mic.next(stop, util::runtime::deadline_in(kAudioWatchdog));
    auto guard = manager.lock();
    DictationInner& g = manager.inner();
    if (g.generation != ctx.session_id || !capturing(g.phase)) return;
    if (stop.is_cancelled()) {
      end_for_shutdown(g, ctx);
      return;
    }
    if (!buffer) {
      const bool closed = buffer.error() == util::runtime::WaitError::closed;
      const DictationEnding ending =
          g.phase == DictationPhase::starting ? DictationEnding::NoSound : DictationEnding::MicStopped;
      TLOG_WARN(kLogTarget, "dictation: mic delivered nothing before the gate fired", {"ending", ending_name(ending)},
                {"closed", closed});
      raise_dictation_hint(guard, g, app, ending);
      return;
    }
    std::vector<float>& samples = *buffer;
    if (g.phase == DictationPhase::starting) {
      if (std::ranges::all_of(samples, [](float s) { return s == 0.0f; })) {
        // Counted in audio, not on the clock: buffers that queued while the speech detector loaded
        // on a busy machine are read late, and the sound behind them must still be heard.
        silent_samples += samples.size();
        if (silent_samples >= kSilentSamplesBeforeNoSound) {
          TLOG_WARN(kLogTarget, fmt::format("dictation: mic delivered only digital silence for {} ms",
                                            silent_samples * 1000 / kMicSampleRate));
          raise_dictation_hint(guard, g, app, DictationEnding::NoSound);
          return;
        }
        continue;
      }
      TLOG_INFO(kLogTarget, fmt::format("dictation: first sound {} ms after the mic opened; listening",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
      emit_dictation_state(g, DictationPhase::listening);
    }

    if (!last_level || Clock::now() - *last_level >= kLevelInterval) {
      if (app.events) app.events->emit("dictation-level", util::json::widen_f32(level_of(samples)));
      last_level = Clock::now();
    }
    for (float s : samples) g.peak_level = std::max(g.peak_level, std::fabs(s));

    const std::size_t room = g.samples.size() < g.max_samples ? g.max_samples - g.samples.size() : 0;
    const std::size_t take = std::min(room, samples.size());
    g.samples.insert(g.samples.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    if (take < samples.size() || g.samples.size() >= g.max_samples) {
      TLOG_INFO(kLogTarget,
                fmt::format("dictation: 60 s cap reached, auto-finalizing ({} samples staged)", g.samples.size()));
      finish_utterance(guard, manager, g, ctx);
      return;
    }

    g.frame_buf.insert(g.frame_buf.end(), samples.begin(), samples.end());
    std::size_t used = 0;
    while (g.frame_buf.size() - used >= kFrame) {
      float frame[kFrame];
      std::copy_n(g.frame_buf.begin() + static_cast<std::ptrdiff_t>(used), kFrame, frame);
      used += kFrame;

      float frame_peak = 0;
      for (float s : frame) frame_peak = std::max(frame_peak, std::fabs(s));
      if (g.level_history.size() == kLevelHistory) g.level_history.pop_front();
      g.level_history.push_back(frame_peak);
      const float window_peak = *std::ranges::max_element(g.level_history);
      if (const float gain = vad_gain(window_peak); gain != 1.0f)
        for (float& s : frame) s = std::clamp(s * gain, -1.0f, 1.0f);

      if (!g.vad) {
        TLOG_ERROR(kLogTarget, "dictation: VAD session missing while driving; aborting");
        emit_dictation_state(g, DictationPhase::aborted);
        g.stop_mic();
        return;
      }
      auto probability = pipeline::vad_step(*g.vad, std::span<const float>(frame, kFrame));
      if (!probability) {
        TLOG_ERROR(kLogTarget, fmt::format("dictation: VAD step failed: {}", probability.error()));
        emit_dictation_state(g, DictationPhase::aborted);
        g.stop_mic();
        return;
      }

      const std::uint64_t i = g.frames_seen;
      g.frames_seen += 1;
      std::uint64_t silence_ms = 0;
      if (*probability >= g.vad_threshold) {
        g.last_speech_frame = i;
        g.heard_speech = true;
        g.speech_frames += 1;
      } else if (g.last_speech_frame) {
        silence_ms = (i - *g.last_speech_frame) * 32;
      }
      const std::uint64_t speech_ms = g.speech_frames * 32;
      const bool end_of_utterance = g.heard_speech && silence_ms >= g.silence_to_end_ms;
      const bool no_speech = !g.heard_speech && g.frames_seen * 32 >= g.no_speech_timeout_ms;

      if (g.phase == DictationPhase::listening && g.heard_speech) emit_dictation_state(g, DictationPhase::recording);
      if (no_speech) {
        TLOG_INFO(kLogTarget, fmt::format("dictation: no speech after {} ms, ending", g.no_speech_timeout_ms),
                  {"peak", static_cast<double>(g.peak_level)});
        raise_dictation_hint(guard, g, app, DictationEnding::NoSpeech);
        return;
      }
      if (end_of_utterance && speech_ms < g.min_speech_ms) {
        TLOG_INFO(kLogTarget,
                  fmt::format("dictation: hallucination guard tripped ({} ms < {} ms)", speech_ms, g.min_speech_ms),
                  {"peak", static_cast<double>(g.peak_level)});
        raise_dictation_hint(guard, g, app, DictationEnding::TooShort);
        return;
      }
      if (end_of_utterance) {
        TLOG_INFO(kLogTarget, fmt::format("dictation: VAD end-of-utterance, {} ms speech staged", speech_ms),
                  {"peak", static_cast<double>(g.peak_level)});
        g.frame_buf.clear();
        finish_utterance(guard, manager, g, ctx);
        return;
      }
    }
    g.frame_buf.erase(g.frame_buf.begin(), g.frame_buf.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

}  // namespace talvora_offline_lib::dictation
