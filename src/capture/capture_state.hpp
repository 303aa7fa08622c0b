#pragma once
// The one recording slot: CaptureState holds the running recording (or none) behind one lock that
// starts and stops hold for their whole run, plus what a recording needs from the rest of the
// application (sound system, events, keep-awake, meeting ingest). Also the process-wide
// recording-active flag and the microphone-owner claim that recording and dictation share.
//
//   auto info = TRY(start_recording(*state.capture, {.include_system_audio = true}));
//   auto outcome = capture_stop_recording(*state.capture);
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_error.hpp"
#include "capture/limits.hpp"
#include "capture/mic.hpp"
#include "capture/recorder.hpp"
#include "platform/audio_capture.hpp"
#include "platform/system_probe.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::app {
class EventSink;
class RecordingKeepAwake;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::capture {

// Who holds the microphone. One atomic claim, so a recording and a dictation that start together
// cannot both open it.
class MicOwner {
 public:
  enum class Owner : int { none = 0, recording = 1, dictation = 2 };
  bool try_claim(Owner who);
  void release(Owner who);
  Owner owner() const { return static_cast<Owner>(owner_.load()); }

 private:
  std::atomic<int> owner_{0};
};

// The process-wide recording-active flag, read without the lock by exit and sleep handling.
bool recording_active();

struct MeetingIngestRequest {
  std::filesystem::path media_path;
  std::string recording_id;
  std::vector<std::string> apps;
  util::SystemTime started_at;
};
// Hands a stopped recording to meeting ingest; answers the new job's id.
using IngestFn = std::function<Result<std::string>(const MeetingIngestRequest&)>;

struct CaptureDeps {
  std::shared_ptr<platform::AudioSystem> audio;
  std::shared_ptr<app::EventSink> events;
  std::shared_ptr<app::RecordingKeepAwake> keep_awake;  // may be empty
  // The application data folder; recordings live in its `recordings`.
  std::filesystem::path data_dir;
  std::function<std::uint64_t(const std::filesystem::path&)> free_bytes;
  // Dictation's phase ("idle" until dictation exists).
  std::function<std::string()> dictation_phase;
  IngestFn ingest;  // none: stopped recordings stay on disk for the orphan sweep
  std::shared_ptr<MicOwner> mic_owner;
  std::chrono::milliseconds mic_wait{5000};
  // How long a stop waits for the recorder to finish its files.
  std::chrono::milliseconds recorder_wait{15000};
  // How long a video stop waits for ffmpeg to take the last frames before it is killed.
  std::chrono::milliseconds video_writer_wait{20000};
  // The first display's area for screen recordings; none: screen video cannot start.
  std::function<Result<platform::ScreenArea>()> screen_area;
  // The temporary folder for a video recording's audio pipe; empty: TMPDIR, else /tmp.
  std::filesystem::path temp_dir;
  // The application's shutdown: ends work a stop leaves running (a movie's whole copy).
  util::runtime::CancellationToken shutdown = util::runtime::CancellationToken::never();
};

struct AudioSession {
  std::string recording_id;
  std::filesystem::path output_path;
  std::optional<std::string> mic_device;
  std::optional<MicHandle> mic;
  std::unique_ptr<platform::AudioStream> system_stream;
  std::shared_ptr<util::runtime::Notify> recorder_stop;
  std::shared_ptr<DoneSignal> recorder_done;
  std::chrono::steady_clock::time_point started_at;
  bool include_system_audio = false;
  bool stopping = false;
};

struct VideoRun;  // capture/video.cpp: ffmpeg, the audio pipe, the mixer and the ticker

struct VideoSession {
  std::string recording_id;
  std::filesystem::path output_path;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<VideoRun> run;
};

struct ActiveRecordingInfo {
  std::string recording_id;
  std::string output_path;
  std::uint64_t elapsed_ms = 0;
};

// What readers see of the recording slot, published by starts and stops under a lock of its own
// that no wait is made under: the recording, and whether its stop has begun.
struct PublishedRecording {
  std::string recording_id;
  std::filesystem::path output_path;
  std::chrono::steady_clock::time_point started_at;
  bool stopping = false;
};

struct StartRecordingRequest {
  bool include_system_audio = false;
  std::optional<std::string> mic_device;
  // The conferencing applications the recording is made for; kept beside the WAV from the start, so
  // a recording taken in after the application died is still named after them.
  std::vector<std::string> meeting_apps;
};

struct RecordingStartInfo {
  std::string recording_id;
  std::string output_path;
  std::optional<std::string> mic_device;
  bool system_audio = false;
};

struct StartVideoRecordingRequest {
  std::optional<std::int32_t> meeting_pid;
  bool include_mic = true;
  std::optional<std::string> meeting_label;
};

struct [[nodiscard]] StopOutcome {
  std::string recording_id;
  std::string output_path;
  double duration_s = 0.0;
  std::uint64_t bytes_written = 0;
  std::optional<std::string> job_id;
  // False when the stop's token or deadline cut its wait for the files short: the recorder (or
  // ffmpeg) may still be finishing them, and the orphan sweep of the next start takes them up.
  bool complete = true;
};

struct MeetingAppsHint {
  std::vector<std::string> apps;
  std::string recording_id;
};

class CaptureState : public std::enable_shared_from_this<CaptureState> {
 public:
  explicit CaptureState(CaptureDeps deps) : deps_(std::move(deps)) {
    if (!deps_.mic_owner) deps_.mic_owner = std::make_shared<MicOwner>();
  }
  CaptureDeps& deps() { return deps_; }
  // Set once meeting ingest is in place.
  void set_ingest(IngestFn fn);

 private:
  friend CaptureResult<RecordingStartInfo> start_recording(CaptureState&, const StartRecordingRequest&,
                                                           const CaptureLimits&);
  friend CaptureResult<RecordingStartInfo> start_video_recording(CaptureState&, const StartVideoRecordingRequest&, bool,
                                                                 const CaptureLimits&);
  friend CaptureResult<StopOutcome> capture_stop_recording(CaptureState&, const CaptureLimits&);
  friend std::optional<ActiveRecordingInfo> active_recording_info(CaptureState&);
  friend std::optional<std::string> live_recording_id(CaptureState&);
  friend IngestFn ingest_of(CaptureState&);
  void publish(std::optional<PublishedRecording> p);
  void publish_stopping();
  std::mutex lock_;  // held for whole starts and stops, waits included
  std::mutex published_mutex_;  // never held across a wait
  std::optional<PublishedRecording> published_;
  std::optional<AudioSession> session_;
  std::optional<VideoSession> video_;
  std::mutex ingest_mutex_;
  CaptureDeps deps_;
};

// Errors: "Voice dictation is active. …", the CaptureError texts of the microphone and the system
// audio, "io: app_data_dir: …", "io: mkdir {}: {}", "start: stopped: {why}" when `limits` end
// before the recording runs (nothing of it is left running then).
CaptureResult<RecordingStartInfo> start_recording(CaptureState& state, const StartRecordingRequest& request,
                                                  const CaptureLimits& limits = {});
// A screen recording into recording.mov (capture/video.cpp). `full_hd`: 1080 lines, else 720.
CaptureResult<RecordingStartInfo> start_video_recording(CaptureState& state, const StartVideoRecordingRequest& request,
                                                        bool full_hd, const CaptureLimits& limits = {});
// The stream of what the user hears from others (what the machine plays less what feeds the
// microphone `mic`, the device the recording's microphone opened; none without one), downmixed and
// resampled to 16 kHz mono into `sender`.
CaptureResult<std::unique_ptr<platform::AudioStream>> start_system_audio(platform::AudioSystem& audio,
                                                                         const std::optional<std::string>& mic,
                                                                         AudioSender sender);
// The recording in progress, read from the published snapshot (never the lock a start or stop
// holds); none once its stop has begun.
std::optional<ActiveRecordingInfo> active_recording_info(CaptureState& state);
// The recording whose files are still being written: the one in progress or the one being stopped.
std::optional<std::string> live_recording_id(CaptureState& state);
// Stops the producers, waits (bounded, and no longer than `limits` allow) for the recorder to finish
// the file and measures it; the slot is free afterwards either way, and an outcome whose wait
// `limits` cut short is not `complete`. Its only error is "no recording is in progress".
CaptureResult<StopOutcome> capture_stop_recording(CaptureState& state, const CaptureLimits& limits = {});
// Stop, `recording_stopped`, and ingest of a non-empty recording (the hint's apps when it matches).
// When `limits` end first, nothing is ingested (the orphan sweep of the next start does it) and the
// error reads "stop: stopped: {why}; the recording stays on disk for the next start".
CaptureResult<StopOutcome> stop_recording(CaptureState& state, const std::optional<MeetingAppsHint>& hint,
                                          const CaptureLimits& limits = {});
// Stop, then delete the file and the folder when nothing else is in it (also when `limits` cut the
// stop's wait short: the recording was to go).
CaptureResult<void> cancel_recording(CaptureState& state, const CaptureLimits& limits = {});
// For exit, sleep and the automatic stops: as stop_recording, with the applications kept beside the
// media at start (none when none were given); never fails. A stop that `limits` cut short ingests
// nothing: its files stay on disk for the next start's orphan sweep.
std::optional<StopOutcome> finalize_recording(CaptureState& state, std::string_view reason,
                                              const CaptureLimits& limits = {});
// The automatic stop: in the background, finalises the recording if it is still the active one and
// announces the job with `meeting-recording-ingested`.
void auto_stop_recording(const std::shared_ptr<CaptureState>& state, const std::string& recording_id,
                         std::string_view reason);

// The local start time of a recording that lasted `duration_s` until now.
util::SystemTime recording_start_time(double duration_s);
// 44 for ".wav" paths, else 2048.
std::uint64_t empty_threshold(const std::filesystem::path& media);

}  // namespace talvora_offline_lib::capture
