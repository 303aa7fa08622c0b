#pragma once
// A screen recording's moving parts: a grab thread takes the first display 30 times a second into a
// frame queue, a writer hands the frames to ffmpeg's standard input, the video mixer writes the mixed
// meeting audio into a named pipe (mono 32-bit float, 16 kHz), ffmpeg encodes both into
// recording.mov, and a ticker reports progress and guards the disk. CaptureState starts and stops them (start_video_recording,
// capture_stop_recording); the mixer is exposed for tests.
//
//   auto fifo = TRY(AudioFifo::create(temp_dir / "audio.fifo"));
//   run_audio_mixer(inputs);  // until stopped, then recording.sysvad.json
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_state.hpp"
#include "capture/frame_pacing.hpp"
#include "capture/recorder.hpp"

namespace talvora_offline_lib::capture {

// The writing end of the audio pipe, opened for reading and writing so that neither we nor ffmpeg
// wait for the other side, non-blocking, closed on exec; closed when the last holder lets go.
class AudioFifo {
 public:
  // Errors: "mkfifo {path}: {cause}", "open fifo {path}: {cause}".
  static CaptureResult<std::shared_ptr<AudioFifo>> create(const std::filesystem::path& path);
  ~AudioFifo();
  AudioFifo(const AudioFifo&) = delete;
  AudioFifo& operator=(const AudioFifo&) = delete;

  // Appends the samples to `backlog` and writes as much of it as the pipe takes without waiting.
  // Keeps at most 30 s of audio (1 920 000 bytes), dropping the oldest. False on a write error or
  // once closed.
  bool write(std::vector<char>& backlog, const float* samples, std::size_t count);
  void close();

 private:
  explicit AudioFifo(int fd) : fd_(fd) {}
  mutable std::mutex mutex_;
  int fd_ = -1;
};

inline constexpr std::size_t kFifoBacklogCap = 1'920'000;

struct MixerLevels {
  std::atomic<float> mic{0.0f};
  std::atomic<float> system{0.0f};
};

struct MixerInputs {
  std::filesystem::path output_path;  // recording.sysvad.json goes beside it
  std::shared_ptr<util::runtime::Notify> stop;
  std::shared_ptr<MixerLevels> levels;
  std::shared_ptr<AudioFifo> fifo;
  std::shared_ptr<AudioQueue> mic;     // may be empty
  std::shared_ptr<AudioQueue> system;  // may be empty
  std::shared_ptr<DoneSignal> done;    // set when the mixer has let go of the pipe and its files
  // When the picture started: the sound that arrives later is preceded by that much silence.
  std::optional<std::chrono::steady_clock::time_point> picture_start;
};

// Sends whole frames into a pipe (ffmpeg's standard input). Where the pipe allows it, the pipe is
// given the frame's own pages (vmsplice) instead of a copy: the reader's read copies them out, and a
// copy of megabytes a frame is saved. A page in the pipe must then keep its content until it has been
// read, so every frame sent stays held in `in_pipe` (with the pipe's byte count at its end) until the
// pipe's unread count (FIONREAD) shows the reader past it; the grab loop refills only buffers that
// nobody else holds. A pipe that refuses either call gets plain writes from then on.
class FramePipe {
 public:
  FramePipe(int fd, std::deque<std::pair<FramePixels, std::uint64_t>>& in_pipe);
  // False when the reader no longer takes frames (the failure is logged).
  bool send(const FramePixels& pixels);
  bool by_reference() const { return by_reference_; }

 private:
  void release_read();  // lets go of the frames the reader has read past
  int fd_;
  std::deque<std::pair<FramePixels, std::uint64_t>>& in_pipe_;
  std::uint64_t sent_ = 0;
  bool by_reference_ = false;
};

// Mixes the two sides into the pipe until stopped (or both inputs end, or the pipe fails), then
// writes recording.sysvad.json. The first sound is preceded by silence for the time between the
// picture's start and its arrival (at most 10 s), so sound and picture start together. Runs on the
// calling thread.
void run_audio_mixer(MixerInputs in);

// The stop of a video session (capture lock held): picture, microphone, stream and mixer end, which
// closes both of ffmpeg's inputs; ffmpeg finishes the file and exits (killed when it does not), then
// the pipe's folder goes. Never fails. Once `limits` end, the stop waits no more for the picture and
// the mixer, gives ffmpeg a moment before the kill, and the outcome is not `complete`.
CaptureResult<StopOutcome> stop_video_session(VideoSession& session, CaptureDeps& deps, const CaptureLimits& limits = {});

// The folder the pipe folders `talvora-video-{id}` go in: the deps' own, else TMPDIR, else /tmp.
std::filesystem::path video_temp_root(const CaptureDeps& deps);

// The process-wide recording-active flag (capture_state.cpp).
void mark_recording_active(bool on);

// Whether the process `pid` is a web browser (its command name).
bool is_browser_process(std::int32_t pid);

}  // namespace talvora_offline_lib::capture
