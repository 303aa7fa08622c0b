/*
 * Takes a recording from its start to a transcription job, one at a time. Starting claims the
 * microphone, opens the sources, connects them to the recorder through bounded channels and stores
 * a session; stopping winds these down and yields a StopOutcome, which stop_recording and
 * finalize_recording hand to the ingest callback and cancel_recording deletes from disk. `lock_`
 * is held for a whole start or stop, which can take seconds, while `published_mutex_` guards a
 * small copy of the session's facts so that status queries need not wait. The microphone claim,
 * shared with dictation, lasts until the stop is through.
 */
#include "capture/capture_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>

#include "app/event_sink.hpp"
#include "app/keep_awake_activities.hpp"
#include "app/transcription_events.hpp"
#include "capture/resample.hpp"
#include "capture/video.hpp"
#include "capture/wav_writer.hpp"
#include "capture/recording_apps.hpp"
#include "pipeline/sysvad.hpp"
#include "platform/audio_capture.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/uuid.hpp"

namespace talvora_offline_lib::capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "talvora_offline_lib::capture";
constexpr std::string_view kCommandsTarget = "talvora_offline_lib::commands";
constexpr auto kSystemStopWait = std::chrono::seconds(3);

// Raised once an audio session is stored and lowered before a stop begins to wait, so it already
// reads false while the recorder is still finishing the file.
std::atomic<bool> g_recording_active{false};

// A missing or unreadable file counts as 0 bytes, which is below both empty thresholds, so such a
// recording is never ingested.
std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

double seconds_since(Clock::time_point since, Clock::time_point now) {
  if (now <= since) return 0.0;
  return std::chrono::duration<double>(now - since).count();
}

void emit_log(app::EventSink* sink, std::string message) {
  if (sink) app::emit_transcription_event(*sink, app::event::Log{"info", std::move(message), std::nullopt});
}

void keep_awake(CaptureDeps& deps, bool on) {
  if (deps.keep_awake) deps.keep_awake->set_recording_keep_awake(on);
}

// The system-audio callback: downmix every delivery at the stream's own rate and channel count.
struct SystemAudioFeed {
  // Guards `resampler`, which the audio callback uses while start_system_audio may still be
  // installing it.
  std::mutex mutex;
  std::optional<MonoResampler> resampler;
  AudioSender sender;
};

}  // namespace

// Opens the stream first, because only that fills in the sample rate and channel count the
// resampler is built from. If the resampler cannot be built, the local stream is destroyed on
// return. The callback shares ownership of the feed, so the feed and its sender live as long as
// the callback does.
CaptureResult<std::unique_ptr<platform::AudioStream>> start_system_audio(platform::AudioSystem& audio,
                                                                         const std::optional<std::string>& mic,
                                                                         AudioSender sender) {
  if (const char* tap = std::getenv("TALVORA_PROCESS_TAP"); tap && std::string_view(tap) == "1")
    TLOG_DEBUG("talvora_offline_lib::capture::system_audio", "TALVORA_PROCESS_TAP has no meaning on this system");
  TLOG_INFO(kLogTarget, "starting system-audio capture", {"source", "PulseAudio monitor"});
  auto feed = std::make_shared<SystemAudioFeed>();
  feed->sender = std::move(sender);
  platform::StreamConfig cfg;
  // The stream can deliver before its format is known here: those first buffers are dropped.
  auto stream = audio.open_system_audio(mic, [feed](std::span<const float> buf) {
    std::lock_guard lock(feed->mutex);
    // An empty optional means the format is not known yet; try_send below likewise drops a chunk
    // when the channel is full instead of holding up the audio callback.
    if (!feed->resampler) return;
    auto out = downmix_and_resample(*feed->resampler, buf);
    // The empty check keeps the rule that a chunk always has samples: a short delivery may yield
    // no output after resampling.
    if (!out.empty()) feed->sender.try_send(AudioChunk{std::move(out), Clock::now()});
  }, &cfg);
  if (!stream) return std::unexpected(CaptureError::system_audio(stream.error()));
  auto resampler = MonoResampler::create(cfg.sample_rate, cfg.channels);
  if (!resampler) return std::unexpected(CaptureError::other(fmt::format("loopback resampler: {}", resampler.error())));
  {
    std::lock_guard lock(feed->mutex);
    feed->resampler = std::move(*resampler);
  }
  return std::move(*stream);
}

// Succeeds only from 0, the free state. A second claim fails even when the same owner already
// holds the microphone, so claims do not nest.
bool MicOwner::try_claim(Owner who) {
  int expected = 0;
  return owner_.compare_exchange_strong(expected, static_cast<int>(who));
}

// Clears the claim only if `who` holds it; a late release by one owner cannot take the microphone
// from the other.
void MicOwner::release(Owner who) {
  int expected = static_cast<int>(who);
  owner_.compare_exchange_strong(expected, 0);
}

bool recording_active() { return g_recording_active.load(); }

void mark_recording_active(bool on) { g_recording_active = on; }

// Replaces the copy that status queries read; nullopt means no recording. It takes its own mutex,
// so a query is answered even while a stop holds `lock_`.
void CaptureState::publish(std::optional<PublishedRecording> p) {
  std::lock_guard lock(published_mutex_);
  published_ = std::move(p);
}

void CaptureState::publish_stopping() {
  std::lock_guard lock(published_mutex_);
  if (published_) published_->stopping = true;
}

void CaptureState::set_ingest(IngestFn fn) {
  std::lock_guard lock(ingest_mutex_);
  deps_.ingest = std::move(fn);
}

// Returns a copy, so the callback runs outside `ingest_mutex_` and set_ingest is not blocked for
// the length of an ingest.
IngestFn ingest_of(CaptureState& state) {
  std::lock_guard lock(state.ingest_mutex_);
  return state.deps_.ingest;
}

// The largest file size that still counts as empty; callers compare with <=. A 44-byte WAV is just
// the usual header without samples, so 44 is empty and 46 is not. Any other extension uses 2048.
std::uint64_t empty_threshold(const std::filesystem::path& media) {
  const std::string s = media.string();
  return s.size() >= 4 && s.ends_with(".wav") ? 44 : 2048;
}

// Counts back from the present, so it belongs right after the stop: with 90.5 s it returns the
// wall-clock time 90,500 ms ago. Fractions of a millisecond are cut off.
util::SystemTime recording_start_time(double duration_s) {
  const auto ms = static_cast<std::int64_t>(duration_s * 1000.0);
  return std::chrono::system_clock::now() - std::chrono::milliseconds(ms);
}

// Each step may fail and return early, so the order matters: claim, folder, microphone, system
// audio, and only then the recorder, the first to write audio. The session is stored at the end,
// with `lock_` held throughout, so a stop sees either a complete session or none.
CaptureResult<RecordingStartInfo> start_recording(CaptureState& state, const StartRecordingRequest& request,
                                                  const CaptureLimits& limits) {
  auto& deps = state.deps_;
  // An early refusal while dictation is busy. It runs before the lock and can be outdated a moment
  // later; the claim on mic_owner below is what decides.
  const std::string phase = deps.dictation_phase ? deps.dictation_phase() : "idle";
  if (phase == "starting" || phase == "listening" || phase == "recording" || phase == "inferring")
    return std::unexpected(CaptureError::other(
        "Voice dictation is active. Press Esc on the dictation widget (or wait for it to finish) before starting a "
        "recording."));
  std::lock_guard lock(state.lock_);
  // A start that waited for the slot past shutdown's finalize would run on with nobody to stop it.
  if (limits.ended()) return std::unexpected(CaptureError::other(fmt::format("start: stopped: {}", limits.why())));
  if (state.session_ || state.video_) return std::unexpected(CaptureError::already_recording());
  if (!deps.mic_owner->try_claim(MicOwner::Owner::recording))
    return std::unexpected(CaptureError::other(
        "Voice dictation is active. Press Esc on the dictation widget (or wait for it to finish) before starting a "
        "recording."));
  // Gives the microphone claim back on every early return. It is declared after the lock guard and
  // so destroyed before it: the claim is free again by the time another start gets `lock_`.
  // Setting `started` disarms it, and from then on the stop releases the claim.
  bool started = false;
  struct Release {
    CaptureDeps& deps;
    bool& started;
    ~Release() {
      if (!started) deps.mic_owner->release(MicOwner::Owner::recording);
    }
  } release{deps, started};

  const std::string id = util::new_uuid_v4();
  const auto recordings = deps.data_dir / "recordings";
  const auto folder = recordings / id;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(CaptureError::io(fmt::format("mkdir {}: {}", folder.string(), ec.message())));
  // Replaces the mode bits instead of adding to them, so a recordings folder that already existed
  // with wider access is narrowed too.
  std::filesystem::permissions(recordings, std::filesystem::perms::owner_all, ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  const auto wav = folder / "recording.wav";

  auto mic_channel = new_audio_channel(64);
  auto sys_channel = new_audio_channel(64);
  // The microphone comes first because the device it settled on is passed to start_system_audio.
  // Both senders are moved, not copied: a copy kept here would hold its channel open after the
  // producer had ended.
  auto mic = spawn_mic_thread(deps.audio, request.mic_device, std::move(mic_channel.sender), deps.mic_wait, limits);
  if (!mic) return std::unexpected(std::move(mic.error()));
  std::unique_ptr<platform::AudioStream> system_stream;
  if (request.include_system_audio) {
    auto sys = start_system_audio(*deps.audio, mic->device, std::move(sys_channel.sender));
    if (!sys) {
      // The microphone is already running on its own thread, so a failed start has to tell it to
      // stop.
      mic->stop->store(true, std::memory_order_release);
      return std::unexpected(std::move(sys.error()));
    }
    system_stream = std::move(*sys);
  } else {
    // Drops the only sender, which closes the channel. The recorder still gets a receiver, but one
    // that is already closed and not one waiting for a producer that does not exist.
    sys_channel.sender.reset();
  }
  // Checked again because opening the devices may have used up the caller's time. This is the last
  // point where backing out is simple, with no recorder running yet.
  if (limits.ended()) {
    mic->stop->store(true, std::memory_order_release);
    system_stream.reset();
    std::error_code rm;
    std::filesystem::remove(folder, rm);  // still empty: the recorder has not started
    return std::unexpected(CaptureError::other(fmt::format("start: stopped: {}", limits.why())));
  }

  // The applications go beside the WAV before its first byte, for a job made from it after a crash.
  if (!request.meeting_apps.empty()) {
    if (auto st = write_recording_apps(wav, request.meeting_apps); !st)
      TLOG_WARN(kLogTarget, "the recording's application names were not kept", {"recording_id", id}, {"error", st.error()});
  }

  auto stop = std::make_shared<util::runtime::Notify>();
  auto done = std::make_shared<DoneSignal>();
  // One time point serves the recorder, the session and the published copy, so elapsed time and
  // final duration count from the same moment.
  const auto started_at = Clock::now();
  RecorderInputs in;
  in.events = deps.events;
  in.recording_id = id;
  in.wav_path = wav;
  in.mic = mic_channel.receiver;
  in.system = sys_channel.receiver;
  in.stop = stop;
  in.include_system_audio = request.include_system_audio;
  in.started_at = started_at;
  in.free_bytes = deps.free_bytes;
  in.done = done;
  // A weak reference, so a running recorder does not keep the CaptureState alive; once the state
  // is gone, an automatic stop does nothing.
  std::weak_ptr<CaptureState> weak = state.weak_from_this();
  in.auto_stop = [weak](const std::string& recording_id, std::string_view reason) {
    if (auto s = weak.lock()) auto_stop_recording(s, recording_id, reason);
  };
  spawn_recorder(std::move(in));

  const std::string mic_name = mic->device.empty() ? "default" : mic->device;
  TLOG_INFO(kLogTarget, "audio recording started", {"recording_id", id}, {"mic", mic_name},
            {"system_audio", request.include_system_audio}, {"path", wav.string()});
  emit_log(deps.events.get(), fmt::format("recording {} started (mic={}, system_audio={}, path={})", id, mic_name,
                                          request.include_system_audio, wav.string()));
  // Copies the device name, as the session does below, before `*mic` is moved into the session.
  RecordingStartInfo info{id, wav.string(), mic->device, request.include_system_audio};
  AudioSession session;
  session.recording_id = id;
  session.output_path = wav;
  session.mic_device = mic->device;
  session.mic = std::move(*mic);
  session.system_stream = std::move(system_stream);
  session.recorder_stop = stop;
  session.recorder_done = done;
  session.started_at = started_at;
  session.include_system_audio = request.include_system_audio;
  state.session_ = std::move(session);
  state.publish(PublishedRecording{id, wav, started_at, false});
  started = true;
  g_recording_active = true;
  keep_awake(deps, true);
  return info;
}

// Reports nothing once a stop has begun, even though files are still being finished. A recording
// started 1.5 s ago gives 1500 ms.
std::optional<ActiveRecordingInfo> active_recording_info(CaptureState& state) {
  std::lock_guard lock(state.published_mutex_);
  if (!state.published_ || state.published_->stopping) return std::nullopt;
  const auto& p = *state.published_;
  const auto now = Clock::now();
  const std::uint64_t ms =
      now > p.started_at
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - p.started_at).count())
          : 0;
  return ActiveRecordingInfo{p.recording_id, p.output_path.string(), ms};
}

// Unlike active_recording_info, this still names the recording while it is stopping, until the
// stop clears the published copy.
std::optional<std::string> live_recording_id(CaptureState& state) {
  std::lock_guard lock(state.published_mutex_);
  if (!state.published_) return std::nullopt;
  return state.published_->recording_id;
}

// The shared first half of stop, cancel and finalize: ends whichever session exists, audio or
// video, and measures the result without ingesting it. Since `lock_` is held through all the
// waits, a second stop arriving meanwhile waits and then gets not_recording.
CaptureResult<StopOutcome> capture_stop_recording(CaptureState& state, const CaptureLimits& limits) {
  auto& deps = state.deps_;
  std::lock_guard lock(state.lock_);
  if (state.video_) {
    g_recording_active = false;
    state.publish_stopping();
    VideoSession video = std::move(*state.video_);
    // Moving out of the optional's value leaves the optional engaged; without the reset the next
    // start would report already_recording.
    state.video_.reset();
    auto outcome = stop_video_session(video, deps, limits);
    // Runs whether or not the video stop succeeded, so a failed one still frees the microphone and
    // allows a new recording.
    state.publish(std::nullopt);
    deps.mic_owner->release(MicOwner::Owner::recording);
    keep_awake(deps, false);
    return outcome;
  }
  if (!state.session_ || state.session_->stopping) return std::unexpected(CaptureError::not_recording());
  // Flag and published copy change before the first wait, so queries stop reporting an active
  // recording at once.
  g_recording_active = false;
  state.publish_stopping();
  AudioSession& s = *state.session_;
  s.stopping = true;
  if (s.mic) {
    s.mic->stop->store(true, std::memory_order_release);
    s.mic.reset();
  }
  if (s.system_stream) {
    // Releasing the stream talks to the sound server: bounded, so a stuck server cannot hang the stop.
    auto released = std::make_shared<DoneSignal>();
    // The task owns the stream. If the wait below gives up, the release carries on in the pool
    // without touching the session, which may be gone by then.
    util::runtime::blocking_pool().spawn_detached([stream = std::move(s.system_stream), released]() mutable {
      stream.reset();
      released->set();
    });
    // A value returned from the wait means it gave up before the signal was set.
    if (released->wait(limits.cancel, limits.within(kSystemStopWait)))
      TLOG_WARN(kLogTarget, "audio loopback stop did not finish within its time — the stream may leak but proceeding");
  }
  s.recorder_stop->notify_one();
  // The file is measured and handed on only once the recorder has finished it. Cut short by the
  // caller's limits, the stop leaves it to the recorder, which finishes it on its own thread.
  bool complete = true;
  if (const auto waited = s.recorder_done->wait(limits.cancel, limits.within(deps.recorder_wait))) {
    // Two ways to give up. If the caller's limits have ended, the outcome is marked incomplete and
    // is not ingested. If only recorder_wait ran out, it stays complete and the file is taken at
    // its present size.
    complete = !limits.ended();
    if (complete)
      TLOG_WARN(kLogTarget, "audio stop: the recorder did not finish within its time; measuring the file as it is",
                {"recording_id", s.recording_id});
    else
      TLOG_WARN(kLogTarget, fmt::format("audio stop: stopped waiting for the recorder: {}", limits.why()),
                {"recording_id", s.recording_id});
  }
  // Taken after the waits, so it includes the time the stop itself needed: 60 s of recording and 1
  // s of waiting give 61.0.
  const double duration = seconds_since(s.started_at, Clock::now());
  // Copies all it needs out of `s`, a reference into session_ that dangles after the reset below;
  // from there on only `outcome` may be used.
  StopOutcome outcome{s.recording_id, s.output_path.string(), duration, file_size_or_zero(s.output_path), std::nullopt};
  outcome.complete = complete;
  state.session_.reset();
  state.publish(std::nullopt);
  deps.mic_owner->release(MicOwner::Owner::recording);
  TLOG_INFO(kLogTarget, "audio recording stopped", {"recording_id", outcome.recording_id},
            {"duration_s", outcome.duration_s}, {"bytes_written", outcome.bytes_written}, {"path", outcome.output_path});
  emit_log(deps.events.get(), fmt::format("recording {} stopped: {:.1f}s, {} bytes, path={}", outcome.recording_id,
                                          outcome.duration_s, outcome.bytes_written, outcome.output_path));
  // The machine may sleep again only once the files are complete.
  keep_awake(deps, false);
  return outcome;
}

namespace {

void announce_stopped(CaptureDeps& deps, const StopOutcome& o) {
  if (deps.events)
    app::emit_recording_stopped(*deps.events, app::RecordingStopped{o.recording_id, "stopped", o.output_path, o.bytes_written});
}

// A header left behind by an interrupted writer is brought in line with the file before ingest.
void repair_before_ingest(const StopOutcome& o) {
  // Only WAV files have this header; a failed check is logged and the ingest still goes ahead.
  if (!o.output_path.ends_with(".wav")) return;
  if (auto r = repair_wav_header(o.output_path); !r)
    TLOG_WARN(kLogTarget, "WAV header check before ingest failed", {"recording_id", o.recording_id}, {"error", r.error()});
}

}  // namespace

// The stop with a caller who waits for the answer. Once the capture has stopped in time, an empty
// file or a failed ingest still returns success, and a missing job_id is how the caller can tell
// that no job was made.
CaptureResult<StopOutcome> stop_recording(CaptureState& state, const std::optional<MeetingAppsHint>& hint,
                                          const CaptureLimits& limits) {
  auto outcome = capture_stop_recording(state, limits);
  if (!outcome) return outcome;
  auto& deps = state.deps();
  announce_stopped(deps, *outcome);
  // The caller has gone (shutdown, or the command's deadline): what it abandoned writes nothing, and
  // the file on disk becomes a job through the orphan sweep of the next start.
  if (!outcome->complete || limits.ended()) {
    TLOG_WARN(kCommandsTarget, "stop: not ingesting, the recording stays on disk for the next start",
              {"recording_id", outcome->recording_id}, {"why", limits.why()});
    return std::unexpected(CaptureError::other(
        fmt::format("stop: stopped: {}; the recording stays on disk for the next start", limits.why())));
  }
  if (outcome->bytes_written <= empty_threshold(outcome->output_path)) {
    TLOG_WARN(kCommandsTarget, "stop: recording captured nothing, not ingesting", {"recording_id", outcome->recording_id},
              {"bytes", outcome->bytes_written});
    return outcome;
  }
  repair_before_ingest(*outcome);
  std::vector<std::string> apps;
  // A hint for another recording is ignored, so its applications are not attached to this one; the
  // list is then empty.
  if (hint && hint->recording_id == outcome->recording_id) apps = hint->apps;
  auto ingest = ingest_of(state);
  if (!ingest) {
    TLOG_ERROR(kCommandsTarget, "stop: ingest failed — recording is on disk and will be swept up",
               {"recording_id", outcome->recording_id}, {"error", "meeting ingest is not available"});
    return outcome;
  }
  auto job = ingest({outcome->output_path, outcome->recording_id, std::move(apps), recording_start_time(outcome->duration_s)});
  if (job) {
    outcome->job_id = *job;
  } else {
    TLOG_ERROR(kCommandsTarget, "stop: ingest failed — recording is on disk and will be swept up",
               {"recording_id", outcome->recording_id}, {"error", job.error()});
  }
  return outcome;
}

// Stops like the others but removes the files instead of ingesting them. Nothing is deleted when
// the stop itself fails.
CaptureResult<void> cancel_recording(CaptureState& state, const CaptureLimits& limits) {
  // Read before the stop, which clears the published copy. It is empty if a stop was already under
  // way, and then no "cancelled" event is sent.
  auto active = active_recording_info(state);
  auto outcome = capture_stop_recording(state, limits);
  if (!outcome) return std::unexpected(outcome.error());
  // The recorder has let go of the folder (the stop waited for it): nothing writes into it now.
  std::error_code ec;
  const std::filesystem::path media = outcome->output_path;
  // Errors go into `ec` and are not looked at, since the companion files need not exist.
  std::filesystem::remove(media, ec);
  std::filesystem::remove(pipeline::sysvad_sidecar_path(media), ec);
  std::filesystem::remove(recording_apps_path(media), ec);
  std::filesystem::path raw = media;
  // replace_extension changes `raw` in place: recording.wav becomes recording.raw.wav.
  std::filesystem::remove(raw.replace_extension("raw.wav"), ec);
  std::filesystem::remove(media.parent_path(), ec);  // only when empty
  auto& deps = state.deps();
  emit_log(deps.events.get(), fmt::format("recording {} cancelled, file deleted", outcome->recording_id));
  if (active && deps.events)
    app::emit_recording_stopped(*deps.events, app::RecordingStopped{active->recording_id, "cancelled", std::nullopt, std::nullopt});
  return {};
}

// The stop without a user behind it: failures are logged with `reason` and not returned. Nullopt
// means that the stop failed; an outcome without job_id means that the recording ended but was not
// enqueued.
std::optional<StopOutcome> finalize_recording(CaptureState& state, std::string_view reason,
                                              const CaptureLimits& limits) {
  auto outcome = capture_stop_recording(state, limits);
  if (!outcome) {
    TLOG_WARN(kLogTarget, fmt::format("finalize: stop_recording failed: {}", outcome.error().display()), {"reason", reason});
    return std::nullopt;
  }
  auto& deps = state.deps();
  announce_stopped(deps, *outcome);
  if (!outcome->complete || limits.ended()) {
    TLOG_WARN(kLogTarget, "finalize: the stop ran out of its time; the recording stays on disk for the next start",
              {"reason", reason}, {"recording_id", outcome->recording_id});
    return *outcome;
  }
  if (outcome->bytes_written <= empty_threshold(outcome->output_path)) {
    TLOG_WARN(kLogTarget, "finalize: empty recording, not enqueuing", {"reason", reason});
    return *outcome;
  }
  repair_before_ingest(*outcome);
  auto ingest = ingest_of(state);
  if (!ingest) {
    TLOG_WARN(kLogTarget, "finalize: auto-enqueue failed: meeting ingest is not available", {"reason", reason});
    return *outcome;
  }
  // With no hint to draw on, the application names come from the file that start_recording wrote
  // beside the WAV.
  auto job = ingest({outcome->output_path, outcome->recording_id, read_recording_apps(outcome->output_path),
                     recording_start_time(outcome->duration_s)});
  if (!job) {
    TLOG_WARN(kLogTarget, fmt::format("finalize: auto-enqueue failed: {}", job.error()), {"reason", reason});
    return *outcome;
  }
  TLOG_INFO(kLogTarget, "finalize: enqueued transcription job", {"reason", reason}, {"job_id", *job});
  outcome->job_id = *job;
  return *outcome;
}

void auto_stop_recording(const std::shared_ptr<CaptureState>& state, const std::string& recording_id,
                         std::string_view reason) {
  // The stop waits for the recorder and the sound server: on a thread of its own, not a fixed pool's.
  util::runtime::long_task_pool().spawn_detached([state, recording_id, reason = std::string(reason)] {
    auto active = active_recording_info(*state);
    // The task may run late. If recording A asked for the stop but B is running by now, the ids
    // differ and B is left alone.
    if (!active || active->recording_id != recording_id) return;
    auto outcome = finalize_recording(*state, reason);
    if (!outcome || !outcome->job_id) return;
    if (!state->deps().events) return;
    nlohmann::ordered_json payload;
    payload["job_id"] = *outcome->job_id;
    payload["path"] = outcome->output_path;
    payload["recording_id"] = outcome->recording_id;
    // The job is already enqueued here, so an exception while telling the front end costs only the
    // event.
    try {
      state->deps().events->emit("meeting-recording-ingested", payload);
    } catch (const std::exception& e) {
      TLOG_WARN(kLogTarget, fmt::format("emit meeting-recording-ingested: {}", e.what()));
    }
  });
}

}  // namespace talvora_offline_lib::capture
