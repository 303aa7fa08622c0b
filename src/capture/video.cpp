#include "capture/video.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/event_sink.hpp"
#include "app/keep_awake_activities.hpp"
#include "app/transcription_events.hpp"
#include "capture/frame_pacing.hpp"
#include "capture/mixer.hpp"
#include "capture/resample.hpp"
#include "capture/recording_apps.hpp"
#include "capture/recording_files.hpp"
#include "capture/sysvad_tracker.hpp"
#include "capture/video_args.hpp"
#include "capture/whole_movie.hpp"
#include "media/ffmpeg.hpp"
#include "pipeline/sysvad.hpp"
#include "platform/screen_grab.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/uuid.hpp"

namespace talvora_offline_lib::capture {

// What a running screen recording holds besides its session record. The start fills it step by
// step; a start that fails takes down what it had made (see FailedStart).
struct VideoRun {
  std::string recording_id;
  std::filesystem::path folder;
  std::filesystem::path output_path;
  std::filesystem::path temp_dir;
  std::filesystem::path fifo_path;
  // Frames whose pages ffmpeg's input pipe may still hold (see FramePipe), with the pipe's byte count
  // at their end: the writer's until it ends, then kept until ffmpeg has gone (declared before it, so
  // they outlive it).
  std::deque<std::pair<FramePixels, std::uint64_t>> frames_in_pipe;
  std::mutex child_mutex;
  std::optional<util::Child> ffmpeg;
  std::optional<MicHandle> mic;
  std::unique_ptr<platform::AudioStream> system_stream;
  std::shared_ptr<AudioFifo> fifo;
  std::shared_ptr<util::runtime::Notify> mixer_stop = std::make_shared<util::runtime::Notify>();
  std::shared_ptr<DoneSignal> mixer_done;  // set once the mixer runs
  std::shared_ptr<std::atomic<bool>> ticker_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MixerLevels> levels = std::make_shared<MixerLevels>();
  std::mutex tail_mutex;
  std::string stderr_tail;  // ffmpeg's last words, for a start that fails
  std::shared_ptr<FrameQueue> frames = std::make_shared<FrameQueue>();
  std::atomic<bool> grab_stop{false};
  std::shared_ptr<DoneSignal> grab_done;    // set once the grab thread runs
  std::shared_ptr<DoneSignal> writer_done;  // set once the writer runs
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kVideoTarget = "talvora_offline_lib::capture::video";
constexpr std::string_view kMixerTarget = "talvora_offline_lib::capture::video_mixer";
constexpr auto kSystemStopWait = std::chrono::seconds(3);
constexpr auto kMixerWait = std::chrono::seconds(15);
constexpr auto kFfmpegFinishWait = std::chrono::seconds(20);
// Copying a movie's streams runs at the disk's pace: a few seconds for an hour of meeting.
constexpr auto kWholeMovieWait = std::chrono::seconds(30);
constexpr auto kWriterWait = std::chrono::seconds(20);
constexpr auto kFramePeriod = std::chrono::nanoseconds(1'000'000'000 / 30);  // 30 frames a second
constexpr auto kFfmpegKillWait = std::chrono::seconds(5);
// Once a stop's caller has gone (shutdown), ffmpeg gets this long to write out what it has before
// it is killed; its fragmented output stays playable up to the last fragment either way.
constexpr auto kFfmpegAbandonedFinishWait = std::chrono::seconds(2);
// A start looks this long for an ffmpeg that dies at once (no display to grab, a bad encoder).
constexpr auto kFfmpegStartCheck = std::chrono::milliseconds(300);
constexpr std::int64_t kStaleSeconds = 5;
// How often the mixer brings recording.sysvad.json up to date while it runs.
constexpr auto kSidecarCheckpointEvery = std::chrono::seconds(3);
constexpr int kFramePipeBytes = 1 << 20;
constexpr double kMaxLeadSeconds = 10.0;

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

std::uint64_t ms_since(Clock::time_point since, Clock::time_point now) {
  return now > since ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count())
                     : 0;
}

void emit_log(app::EventSink* sink, std::string message) {
  if (sink) app::emit_transcription_event(*sink, app::event::Log{"info", std::move(message), std::nullopt});
}

// Takes every chunk queued on one side; a side whose channel has closed and is drained is gone.
// Answers whether a non-empty chunk came.
bool take_queued(std::shared_ptr<AudioQueue>& q, std::vector<float>& buffer) {
  if (!q) return false;
  const bool closed = q->is_closed();
  bool got = false;
  while (auto chunk = q->try_recv()) {
    got |= !chunk->samples.empty();
    buffer.insert(buffer.end(), chunk->samples.begin(), chunk->samples.end());
  }
  if (closed) q.reset();
  return got;
}

// ffmpeg's standard error into the log (trace level), its last lines kept for a failed start.
void run_ffmpeg_log_task(std::shared_ptr<VideoRun> run, util::UniqueFd fd) {
  pthread_setname_np(pthread_self(), "talvora-ffmpeg-log");
  std::string pending;
  std::array<char, 4096> buf{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const auto b = line.find_first_not_of(" \t\r");
      if (b == std::string::npos) continue;
      line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
      TLOG_TRACE(kVideoTarget, fmt::format("ffmpeg(video): {}", line));
      std::lock_guard lock(run->tail_mutex);
      run->stderr_tail += line + "\n";
      if (run->stderr_tail.size() > 2048) run->stderr_tail.erase(0, run->stderr_tail.size() - 2048);
    }
  }
}

// 30 frames a second by the clock from the recording's start: a frame is sent for every period
// whatever the screen does, a still screen included (ffmpeg interleaves the audio with the picture
// and would otherwise wait for it); a late turn sends the frames it owes and a refused grab repeats
// the last picture, so the movie's picture is as long as the recording.
void run_screen_grab(std::shared_ptr<VideoRun> run, std::unique_ptr<platform::ScreenGrabber> grabber,
                     Clock::time_point started_at) {
  pthread_setname_np(pthread_self(), "talvora-vgrab");
  bool warned = false;
  FramePacer pacer(started_at, kFramePeriod);
  run_paced_grab(*grabber, *run->frames, pacer, steady_pacing_clock(), run->grab_stop, [&] {
    if (warned) return;
    warned = true;
    TLOG_WARN(kVideoTarget, "screen grab failed — repeating the last frame", {"recording_id", run->recording_id});
  });
  grabber.reset();
  run->grab_done->set();
}

// Writes the queued frames whole to ffmpeg's standard input, in order, each as many times as it is
// due; closing it at the end is the end of the picture for ffmpeg. A failed write (ffmpeg gone) ends
// the writer. The frames still in the pipe then stay held by the run until ffmpeg is gone.
void run_video_stdin_writer(std::shared_ptr<VideoRun> run, util::UniqueFd fd) {
  pthread_setname_np(pthread_self(), "talvora-vwriter");
  // A write to an ffmpeg that has gone reports EPIPE instead of raising the signal.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  // A frame is megabytes: through the default 64 KiB pipe it takes some sixty writes and as many
  // wake-ups of ffmpeg's reader; a larger pipe (the system's limit allows 1 MiB to anyone) takes it
  // in a few. Refused, the pipe stays as it was.
  if (::fcntl(fd.get(), F_SETPIPE_SZ, kFramePipeBytes) < 0)
    TLOG_DEBUG(kVideoTarget, fmt::format("ffmpeg stdin pipe kept its size: {}", os_error(errno)));
  FramePipe pipe(fd.get(), run->frames_in_pipe);
  bool failed = false;
  while (auto queued = run->frames->pop()) {
    for (std::uint64_t copy = 0; copy < queued->copies && !failed; ++copy) failed = !pipe.send(queued->pixels);
    if (failed) break;
  }
  run->frames->close();
  fd.reset();
  run->writer_done->set();
}

// Four times a second: the tick with the levels and the free space; the movie's size in the log
// every 2 s; the disk floor every 2.5 s, which stops the recording once when crossed.
void run_video_ticker(std::shared_ptr<VideoRun> run, std::weak_ptr<CaptureState> state,
                      std::shared_ptr<app::EventSink> events,
                      std::function<std::uint64_t(const std::filesystem::path&)> free_bytes, Clock::time_point started_at) {
  pthread_setname_np(pthread_self(), "talvora-vticker");
  constexpr auto kTick = std::chrono::milliseconds(250);
  const auto begin = Clock::now();
  auto last_size_log = begin, last_disk = begin;
  std::optional<std::uint64_t> free;
  auto next = begin;
  while (!run->ticker_stop->load(std::memory_order_acquire)) {
    std::this_thread::sleep_until(next);
    auto now = Clock::now();
    while (next <= now) next += kTick;  // missed ticks are skipped
    if (run->ticker_stop->load(std::memory_order_acquire)) break;
    if (now - last_size_log >= std::chrono::seconds(2)) {
      TLOG_INFO(kVideoTarget, "video recording in-flight file size", {"recording_id", run->recording_id},
                {"bytes_on_disk", file_size_or_zero(run->output_path)}, {"elapsed_ms", ms_since(started_at, now)});
      last_size_log = now;
    }
    bool stop_now = false;
    if (now - last_disk >= std::chrono::milliseconds(2500)) {
      free = free_bytes ? free_bytes(run->output_path) : 0;
      last_disk = now;
      if (*free < kDiskFloorBytes) {
        stop_now = true;
        TLOG_WARN(kVideoTarget, fmt::format("video recording {} auto-stopping: disk free below floor", run->recording_id),
                  {"free_bytes", *free}, {"floor", kDiskFloorBytes});
        if (events) app::emit_recording_auto_stopped(*events, run->recording_id, std::string(kDiskFullStop.user_reason));
        if (auto s = state.lock()) auto_stop_recording(s, run->recording_id, kDiskFullStop.stop_reason);
      }
    }
    if (events)
      app::emit_recording_tick(*events, app::RecordingTick{run->recording_id, ms_since(started_at, now),
                                                           run->levels->mic.load(), run->levels->system.load(), free, false});
    if (stop_now) break;
  }
}

// Runs `fn` on the blocking pool and waits for it at most `limit` (and no longer than `limits`
// allow); false when it did not finish.
template <typename F>
bool bounded(std::chrono::steady_clock::duration limit, const CaptureLimits& limits, F&& fn) {
  auto finished = std::make_shared<DoneSignal>();
  util::runtime::blocking_pool().spawn_detached([fn = std::forward<F>(fn), finished]() mutable {
    fn();
    finished->set();
  });
  return !finished->wait(limits.cancel, limits.within(limit));
}

// Waits up to `finish` for ffmpeg to end by itself (both of its inputs closed), then kills it. Only
// through its Child, which reaps it: a process id that was reused is never signalled.
// A wait that `limits` end early leaves ffmpeg kFfmpegAbandonedFinishWait before the kill.
void end_ffmpeg(VideoRun& run, std::chrono::steady_clock::duration finish, bool quiet, const CaptureLimits& limits = {}) {
  std::lock_guard lock(run.child_mutex);
  if (!run.ffmpeg) return;
  auto& child = *run.ffmpeg;
  if (finish > std::chrono::steady_clock::duration::zero()) {
    if (child.wait(limits.cancel, limits.within(finish))) {
      run.ffmpeg.reset();
      return;
    }
    if (limits.ended()) {
      TLOG_WARN(kVideoTarget, fmt::format("video stop: stopped waiting for ffmpeg: {}", limits.why()),
                {"recording_id", run.recording_id});
      if (child.wait(util::runtime::CancellationToken::never(), util::runtime::deadline_in(kFfmpegAbandonedFinishWait))) {
        run.ffmpeg.reset();
        return;
      }
    } else if (!quiet) {
      TLOG_WARN(kVideoTarget, "video stop: ffmpeg did not exit within 20s of EOF — killing it", {"recording_id", run.recording_id});
    }
  }
  (void)child.kill();
  if (!child.wait(util::runtime::CancellationToken::never(), util::runtime::deadline_in(kFfmpegKillWait)))
    TLOG_WARN(kVideoTarget, "video stop: ffmpeg did not end after the kill", {"recording_id", run.recording_id});
  run.ffmpeg.reset();  // the Child kills and reaps whatever is left
}

// A start that fails takes down everything it had made: ticker, microphone, stream, mixer, ffmpeg,
// the pipe and its folder, and the recording folder with what ffmpeg and the mixer wrote into it.
struct FailedStart {
  std::shared_ptr<VideoRun> run;
  bool armed = true;
  ~FailedStart() {
    if (!armed || !run) return;
    run->ticker_stop->store(true, std::memory_order_release);
    run->grab_stop.store(true, std::memory_order_release);
    run->frames->close();
    if (run->mic) run->mic->stop->store(true, std::memory_order_release);
    run->mic.reset();
    run->system_stream.reset();
    // A closed pipe ends the mixer at its next write, without waiting for ffmpeg to read.
    if (run->fifo) run->fifo->close();
    run->fifo.reset();
    if (run->mixer_done) {
      run->mixer_stop->notify_one();
      (void)run->mixer_done->wait_for(kMixerWait);
    }
    end_ffmpeg(*run, std::chrono::steady_clock::duration::zero(), true);
    if (run->grab_done) (void)run->grab_done->wait_for(kWriterWait);
    if (run->writer_done) (void)run->writer_done->wait_for(kWriterWait);
    std::error_code ec;
    if (!run->fifo_path.empty()) std::filesystem::remove(run->fifo_path, ec);
    if (!run->temp_dir.empty()) std::filesystem::remove(run->temp_dir, ec);
    if (!run->output_path.empty()) {
      std::filesystem::remove(run->output_path, ec);
      std::filesystem::remove(pipeline::sysvad_sidecar_path(run->output_path), ec);
      std::filesystem::remove(recording_apps_path(run->output_path), ec);
    }
    if (!run->folder.empty()) std::filesystem::remove(run->folder, ec);  // only when empty
  }
};

// ffmpeg reads each frame from the pipe into a newly allocated packet of the frame's size. Above
// glibc's mmap threshold, every such packet is a fresh mapping whose pages the kernel faults in and
// clears, frame after frame (about a tenth of ffmpeg's CPU time at 1280x720): a threshold above the
// largest frame and a trim threshold above a few frames keep the packets in the heap, reused. Any
// tunables of our own environment are kept after these.
std::string ffmpeg_malloc_tunables() {
  std::string t = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456";
  if (const char* own = std::getenv("GLIBC_TUNABLES"); own && *own) t += std::string(":") + own;
  return t;
}

}  // namespace

std::filesystem::path video_temp_root(const CaptureDeps& deps) {
  if (!deps.temp_dir.empty()) return deps.temp_dir;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

FramePipe::FramePipe(int fd, std::deque<std::pair<FramePixels, std::uint64_t>>& in_pipe) : fd_(fd), in_pipe_(in_pipe) {
  int unread = 0;
  by_reference_ = ::ioctl(fd_, FIONREAD, &unread) == 0;
}

bool FramePipe::send(const FramePixels& pixels) {
  const std::vector<char>& frame = *pixels;
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = -1;
    if (by_reference_) {
      iovec v{const_cast<char*>(frame.data()) + done, frame.size() - done};
      n = ::vmsplice(fd_, &v, 1, 0);
      if (n < 0 && errno != EINTR && errno != EPIPE) {
        TLOG_DEBUG(kVideoTarget, fmt::format("ffmpeg stdin: frames by reference refused ({}); copying them", os_error(errno)));
        by_reference_ = false;
        continue;
      }
    } else {
      n = ::write(fd_, frame.data() + done, frame.size() - done);
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      TLOG_WARN(kVideoTarget, fmt::format("ffmpeg stdin write (video frame) failed: {}",
                                          n == 0 ? std::string("wrote nothing") : os_error(errno)));
      return false;
    }
  }
  if (by_reference_) in_pipe_.emplace_back(pixels, sent_);
  release_read();
  return true;
}

void FramePipe::release_read() {
  int unread = 0;
  if (in_pipe_.empty() || ::ioctl(fd_, FIONREAD, &unread) != 0 || unread < 0) return;
  const std::uint64_t read = sent_ - static_cast<std::uint64_t>(unread);
  while (!in_pipe_.empty() && in_pipe_.front().second <= read) in_pipe_.pop_front();
}

CaptureResult<std::shared_ptr<AudioFifo>> AudioFifo::create(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0)
    return std::unexpected(CaptureError::io(fmt::format("mkfifo {}: {}", quoted(path), os_error(errno))));
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CaptureError::io(fmt::format("open fifo {}: {}", quoted(path), os_error(errno))));
  return std::shared_ptr<AudioFifo>(new AudioFifo(fd));
}

AudioFifo::~AudioFifo() { close(); }

void AudioFifo::close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AudioFifo::write(std::vector<char>& backlog, const float* samples, std::size_t count) {
  if (count > 0) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    backlog.insert(backlog.end(), bytes, bytes + count * sizeof(float));
  } else if (backlog.empty()) {
    return true;
  }
  std::size_t written = 0;
  {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    while (written < backlog.size()) {
      const std::size_t piece = std::min<std::size_t>(backlog.size() - written, INT_MAX);
      const ssize_t n = ::write(fd_, backlog.data() + written, piece);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      TLOG_WARN(kMixerTarget, fmt::format("audio fifo write failed: {}", os_error(errno)));
      return false;
    }
  }
  backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(written));
  if (backlog.size() > kFifoBacklogCap) {
    const std::size_t whole = backlog.size() & ~std::size_t{3};
    const std::size_t drop = whole - kFifoBacklogCap;
    backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(drop));
    TLOG_WARN(kMixerTarget,
              "ffmpeg has not drained the audio FIFO for ~30 s — discarding the oldest buffered audio; this recording "
              "will be missing everything before its final 30 s unless ffmpeg recovers",
              {"dropped_bytes", drop});
  }
  return true;
}

void run_audio_mixer(MixerInputs in) {
  CrosstalkGate gate = crosstalk_gate_config();
  SysVadTracker tracker = sysvad_config();
  SysVadCheckpoint sidecar_checkpoint(pipeline::sysvad_sidecar_path(in.output_path));
  std::vector<float> mic_buf, sys_buf, out;
  mic_buf.reserve(16000);
  sys_buf.reserve(16000);
  std::vector<char> backlog;
  auto mic = in.mic;
  auto sys = in.system;
  const auto start = Clock::now();
  auto last_mic = start, last_sys = start, last_checkpoint = start;
  bool mic_warned = false, sys_warned = false, stopping = false, failed = false, lead_in_done = false;
  std::uint64_t mic_total = 0, sys_total = 0, mixed_total = 0;
  const auto stale = [](Clock::time_point last, Clock::time_point now) {
    return now > last && std::chrono::duration_cast<std::chrono::seconds>(now - last).count() > kStaleSeconds - 1;
  };

  while (true) {
    if (!stopping) {
      if (!mic && !sys) {
        stopping = true;
      } else if (in.stop->wait(util::runtime::CancellationToken::never(),
                               util::runtime::deadline_in(std::chrono::milliseconds(10)))) {
        stopping = true;
      }
    }
    const auto now = Clock::now();
    const std::size_t m_before = mic_buf.size(), s_before = sys_buf.size();
    const bool mic_got = take_queued(mic, mic_buf);
    const bool sys_got = take_queued(sys, sys_buf);
    mic_total += mic_buf.size() - m_before;
    sys_total += sys_buf.size() - s_before;
    if (mic_got && !stopping) last_mic = now, mic_warned = false;
    if (sys_got && !stopping) last_sys = now, sys_warned = false;
    const bool mic_live = mic && !stale(last_mic, now);
    const bool sys_live = sys && !stale(last_sys, now);
    if (mic && !mic_live && !mic_warned && !stopping) {
      mic_warned = true;
      TLOG_WARN(kMixerTarget, fmt::format("mic delivered nothing for {}s — mixing system audio alone; the local speaker "
                                          "will be missing from this recording",
                                          kStaleSeconds));
    }
    if (sys && !sys_live && !sys_warned && !stopping) {
      sys_warned = true;
      TLOG_WARN(kMixerTarget, fmt::format("system audio delivered nothing for {}s — mixing the mic alone; the remote "
                                          "side will be missing from this recording",
                                          kStaleSeconds));
    }
    const std::size_t M = mic_buf.size(), S = sys_buf.size();
    std::size_t n = 0;
    if (stopping || (!mic_live && !sys_live)) {
      n = std::max(M, S);
    } else if (mic_live && sys_live) {
      n = std::min(M, S);
    } else {
      n = mic_live ? M : S;
    }
    if (n > 0 && in.picture_start && !lead_in_done) {
      lead_in_done = true;
      // The streams open after the picture has started: silence in front of the first sound keeps
      // the sound in step with the picture and as long as it. The side that has given more tells
      // how early the sound began.
      const double lead_s = std::chrono::duration<double>(now - *in.picture_start).count() -
                            static_cast<double>(std::max(M, S)) / kCaptureRate;
      if (lead_s > 0.0) {
        out.assign(static_cast<std::size_t>(std::min(lead_s, kMaxLeadSeconds) * kCaptureRate), 0.0f);
        mix_block(gate, tracker, {}, {}, out);
        mixed_total += out.size();
        if (!in.fifo->write(backlog, out.data(), out.size())) {
          failed = true;
          break;
        }
      }
    }
    if (n > 0) {
      const std::size_t take_m = std::min(n, M), take_s = std::min(n, S);
      in.levels->mic.store(block_rms(mic_buf.data(), take_m));
      in.levels->system.store(block_rms(sys_buf.data(), take_s));
      out.resize(n);
      mix_block(gate, tracker, std::span<const float>(mic_buf.data(), take_m), std::span<const float>(sys_buf.data(), take_s),
                out);
      mic_buf.erase(mic_buf.begin(), mic_buf.begin() + static_cast<std::ptrdiff_t>(take_m));
      sys_buf.erase(sys_buf.begin(), sys_buf.begin() + static_cast<std::ptrdiff_t>(take_s));
      mixed_total += n;
      if (!in.fifo->write(backlog, out.data(), n)) {
        failed = true;
        break;
      }
    }
    if (stopping && mic_buf.empty() && sys_buf.empty()) break;
    if (now - last_checkpoint >= kSidecarCheckpointEvery) {
      last_checkpoint = now;
      sidecar_checkpoint.update(tracker);
    }
  }

  if (!failed) {
    // What the pipe did not take yet, for at most 12 s.
    const auto drain_from = Clock::now();
    while (!backlog.empty() && Clock::now() - drain_from < std::chrono::seconds(12)) {
      const std::size_t before = backlog.size();
      if (!in.fifo->write(backlog, nullptr, 0)) break;
      if (backlog.size() >= before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  in.fifo->close();
  TLOG_DEBUG(kMixerTarget, "video mixer ended", {"mic_samples", mic_total}, {"system_samples", sys_total},
             {"mixed_samples", mixed_total}, {"failed", failed});
  const auto sidecar = pipeline::sysvad_sidecar_path(in.output_path);
  const auto intervals = std::move(tracker).finish();
  if (auto st = write_sysvad_intervals(sidecar, intervals); st) {
    TLOG_DEBUG(kMixerTarget, "video mixer wrote sysvad.json", {"path", sidecar.string()}, {"intervals", intervals.size()});
  } else {
    TLOG_ERROR(kMixerTarget, "video mixer FAILED to write sysvad.json", {"path", sidecar.string()}, {"error", st.error()});
  }
  if (in.done) in.done->set();
}

bool is_browser_process(std::int32_t pid) {
  if (pid <= 0) return false;
  std::ifstream f(fmt::format("/proc/{}/comm", pid));
  std::string comm;
  if (!std::getline(f, comm)) return false;
  static constexpr std::string_view kBrowsers[] = {"firefox",     "firefox-esr", "firefox-bin", "chrome",
                                                   "google-chrome", "chromium",  "chromium-browse", "brave",
                                                   "msedge",      "vivaldi-bin", "opera",       "epiphany"};
  return std::find(std::begin(kBrowsers), std::end(kBrowsers), comm) != std::end(kBrowsers);
}

CaptureResult<RecordingStartInfo> start_video_recording(CaptureState& state, const StartVideoRecordingRequest& request,
                                                        bool full_hd, const CaptureLimits& limits) {
  auto& deps = state.deps_;
  static constexpr std::string_view kDictationActive =
      "Voice dictation is active. Press Esc on the dictation widget before starting a recording.";
  const std::string phase = deps.dictation_phase ? deps.dictation_phase() : "idle";
  if (phase == "starting" || phase == "listening" || phase == "recording" || phase == "inferring")
    return std::unexpected(CaptureError::other(std::string(kDictationActive)));
  if (request.meeting_pid && is_browser_process(*request.meeting_pid))
    return std::unexpected(CaptureError::other(
        "Browser meeting detected — video recording would capture other browser tabs. Falling back to audio recording."));
  const std::uint32_t target_height = full_hd ? 1080 : 720;

  std::lock_guard lock(state.lock_);
  if (limits.ended()) return std::unexpected(CaptureError::other(fmt::format("start: stopped: {}", limits.why())));
  if (state.session_ || state.video_) return std::unexpected(CaptureError::already_recording());
  if (!deps.mic_owner->try_claim(MicOwner::Owner::recording))
    return std::unexpected(CaptureError::other(std::string(kDictationActive)));
  struct ReleaseClaim {
    CaptureDeps& deps;
    bool armed = true;
    ~ReleaseClaim() {
      if (armed) deps.mic_owner->release(MicOwner::Owner::recording);
    }
  } claim{deps};

  auto run = std::make_shared<VideoRun>();
  FailedStart failed{run};
  const std::string id = util::new_uuid_v4();
  run->recording_id = id;
  const auto recordings = deps.data_dir / "recordings";
  const auto folder = recordings / id;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(CaptureError::io(fmt::format("mkdir {}: {}", quoted(folder), os_error(ec.value()))));
  run->folder = folder;
  std::filesystem::permissions(recordings, std::filesystem::perms::owner_all, ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  run->output_path = folder / std::string(kVideoFileName);

  auto area = deps.screen_area ? deps.screen_area() : Result<platform::ScreenArea>(err("no X11 display"));
  if (!area) return std::unexpected(CaptureError::other(fmt::format("screen: {}", area.error())));
  const PixelSize out = video_capture_size(area->width, area->height, target_height);
  const PixelSize grab = video_grab_size({area->width, area->height}, out);
  TLOG_INFO(kVideoTarget, "video recording dimensions resolved", {"recording_id", id}, {"capture_width", area->width},
            {"capture_height", area->height}, {"pixel_w", out.width}, {"pixel_h", out.height});

  auto grabber = platform::open_screen_grabber(*area, grab.width, grab.height);
  if (!grabber) return std::unexpected(CaptureError::other(fmt::format("screen grab: {}", grabber.error())));

  const auto temp_dir = video_temp_root(deps) / ("talvora-video-" + id);
  std::filesystem::create_directories(temp_dir, ec);
  if (ec) return std::unexpected(CaptureError::io(fmt::format("mkdir temp_dir: {}", os_error(ec.value()))));
  run->temp_dir = temp_dir;
  std::filesystem::permissions(temp_dir, std::filesystem::perms::owner_all, ec);
  run->fifo_path = temp_dir / "audio.fifo";
  auto fifo = AudioFifo::create(run->fifo_path);
  if (!fifo) return std::unexpected(std::move(fifo.error()));
  run->fifo = *fifo;

  // ffmpeg would create the movie with the process's umask; made here first, it keeps the mode the
  // folder's other files have (ffmpeg truncates it and leaves the mode alone).
  if (const int fd = ::open(run->output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  VideoArgsInput args{grab, out, run->fifo_path.string(), run->output_path.string()};
  auto cmd = media::ffmpeg_command(ffmpeg_video_args(args));
  if (!cmd) return std::unexpected(CaptureError::other(fmt::format("ffmpeg sidecar: {}", cmd.error())));
  cmd->stdin_mode = util::Stdio::pipe;
  cmd->env.push_back({"GLIBC_TUNABLES", ffmpeg_malloc_tunables()});
  cmd->stdout_mode = util::Stdio::null;
  cmd->stderr_mode = util::Stdio::pipe;
  auto child = util::spawn(*cmd);
  if (!child) return std::unexpected(CaptureError::other(fmt::format("ffmpeg spawn: {}", child.error())));
  const int ffmpeg_pid = child->pid();
  const int ffmpeg_pidfd = child->pidfd();
  std::thread(run_ffmpeg_log_task, run, child->take_stderr()).detach();
  run->writer_done = std::make_shared<DoneSignal>();
  std::thread(run_video_stdin_writer, run, child->take_stdin()).detach();
  run->ffmpeg.emplace(std::move(*child));

  // The recording's time counts from its first frame; the audio starts right after.
  const auto started_at = Clock::now();
  run->grab_done = std::make_shared<DoneSignal>();
  std::thread(run_screen_grab, run, std::move(*grabber), started_at).detach();

  std::shared_ptr<AudioQueue> mic_rx;
  if (request.include_mic) {
    auto mic_channel = new_audio_channel(64);
    auto mic = spawn_mic_thread(deps.audio, std::nullopt, std::move(mic_channel.sender), deps.mic_wait, limits);
    if (mic) {
      run->mic = std::move(*mic);
      mic_rx = mic_channel.receiver;
    } else {
      TLOG_WARN(kVideoTarget, fmt::format("mic unavailable, continuing with system-audio-only: {}", mic.error().display()));
    }
    // The failed start's clean-up ends the microphone with the rest.
    if (limits.ended()) return std::unexpected(CaptureError::other(fmt::format("start: stopped: {}", limits.why())));
  }

  // The meeting's far side: what the machine plays.
  auto sys_channel = new_audio_channel(64);
  const auto mic_device = run->mic ? std::optional(run->mic->device) : std::nullopt;
  auto sys = start_system_audio(*deps.audio, mic_device, std::move(sys_channel.sender));
  if (!sys) return std::unexpected(std::move(sys.error()));
  run->system_stream = std::move(*sys);

  run->mixer_done = std::make_shared<DoneSignal>();
  MixerInputs mixer{run->output_path, run->mixer_stop, run->levels, run->fifo, mic_rx, sys_channel.receiver,
                    run->mixer_done, started_at};
  std::thread([mixer = std::move(mixer)]() mutable {
    pthread_setname_np(pthread_self(), "talvora-vmixer");
    run_audio_mixer(std::move(mixer));
  }).detach();

  std::thread(run_video_ticker, run, state.weak_from_this(), deps.events, deps.free_bytes, started_at).detach();

  // An ffmpeg that cannot open its inputs or its encoder ends at once.
  if (ffmpeg_pidfd >= 0) {
    pollfd p{ffmpeg_pidfd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kFfmpegStartCheck.count())) > 0) {
      std::string tail;
      for (int i = 0; i < 20 && tail.empty(); ++i) {  // its last words reach the log task just after
        {
          std::lock_guard tl(run->tail_mutex);
          tail = run->stderr_tail;
        }
        if (tail.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      while (!tail.empty() && tail.back() == '\n') tail.pop_back();
      return std::unexpected(CaptureError::other(fmt::format("ffmpeg ended at start: {}", tail.empty() ? "no output" : tail)));
    }
  }


  if (limits.ended()) return std::unexpected(CaptureError::other(fmt::format("start: stopped: {}", limits.why())));

  // The application's name goes with the recording, for a job made from it after a crash.
  if (request.meeting_label && !request.meeting_label->empty()) {
    if (auto st = write_recording_apps(run->output_path, {*request.meeting_label}); !st)
      TLOG_WARN(kVideoTarget, "the recording's application name was not kept", {"recording_id", id}, {"error", st.error()});
  }
  const std::string label = request.meeting_label.value_or("—");
  const std::string pid_text = request.meeting_pid ? fmt::format("Some({})", *request.meeting_pid) : "None";
  TLOG_INFO(kVideoTarget, "video recording started", {"recording_id", id}, {"label", label}, {"mic", request.include_mic},
            {"pid", pid_text}, {"path", run->output_path.string()}, {"ffmpeg_pid", ffmpeg_pid});
  emit_log(deps.events.get(), fmt::format("video recording {} started (label={}, mic={}, pid={}, path={})", id, label,
                                          request.include_mic, pid_text, run->output_path.string()));
  RecordingStartInfo info{id, run->output_path.string(), std::nullopt, true};
  run->fifo.reset();  // the mixer holds the pipe from here on
  state.video_ = VideoSession{id, run->output_path, started_at, run};
  state.publish(PublishedRecording{id, run->output_path, started_at, false});
  failed.armed = false;
  claim.armed = false;
  mark_recording_active(true);
  if (deps.keep_awake) deps.keep_awake->set_recording_keep_awake(true);
  return info;
}

CaptureResult<StopOutcome> stop_video_session(VideoSession& session, CaptureDeps& deps, const CaptureLimits& limits) {
  auto run = session.run;
  run->ticker_stop->store(true, std::memory_order_release);
  // The picture ends: the grabber stops, the writer sends what is queued and closes ffmpeg's input.
  run->grab_stop.store(true, std::memory_order_release);
  if (run->mic) run->mic->stop->store(true, std::memory_order_release);
  run->mic.reset();
  if (run->system_stream) {
    // Releasing the stream talks to the sound server: bounded, so a stuck server cannot hang the stop.
    if (!bounded(kSystemStopWait, limits, [stream = std::move(run->system_stream)]() mutable { stream.reset(); }))
      TLOG_WARN(kVideoTarget, "video system-audio stop did not finish within its time — proceeding to keep the app responsive");
  }
  run->mixer_stop->notify_one();
  if (run->writer_done && run->writer_done->wait(limits.cancel, limits.within(deps.video_writer_wait)) &&
      !limits.ended()) {
    TLOG_WARN(kVideoTarget, "video stop: ffmpeg stopped reading video within its time — killing it",
              {"recording_id", run->recording_id});
    end_ffmpeg(*run, std::chrono::steady_clock::duration::zero(), false);
  }
  if (run->mixer_done && run->mixer_done->wait(limits.cancel, limits.within(kMixerWait)) && !limits.ended())
    TLOG_WARN(kVideoTarget, "video stop: mixer join timed out after 15s");
  // Both inputs have ended: ffmpeg writes the rest and exits by itself.
  end_ffmpeg(*run, kFfmpegFinishWait, false, limits);
  const bool complete = !limits.ended();
  std::error_code ec;
  std::filesystem::remove(run->fifo_path, ec);
  std::filesystem::remove(run->temp_dir, ec);
  std::filesystem::permissions(session.output_path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  if (complete) {
    // A copy that runs out of the stop's time goes on after it; one a quit cuts, the next start's
    // sweep finishes.
    if (auto whole = make_movie_whole(session.output_path, limits.cancel, limits.within(kWholeMovieWait)); !whole) {
      TLOG_WARN(kVideoTarget, "the movie is not whole yet: its copy goes on after the stop",
                {"recording_id", run->recording_id}, {"error", whole.error()});
      if (!limits.cancel.is_cancelled()) make_movie_whole_later(session.output_path, deps.shutdown);
    }
  }
  // The recording's length, taken once the movie is finished as the audio recording's is: the job's
  // start time is counted back from now by it.
  const auto stopped_at = Clock::now();
  const double duration =
      stopped_at > session.started_at ? std::chrono::duration<double>(stopped_at - session.started_at).count() : 0.0;
  StopOutcome outcome{session.recording_id, session.output_path.string(), duration, file_size_or_zero(session.output_path),
                      std::nullopt};
  outcome.complete = complete;
  TLOG_INFO(kVideoTarget, "video recording stopped", {"recording_id", outcome.recording_id}, {"duration_s", duration},
            {"bytes_written", outcome.bytes_written}, {"path", outcome.output_path});
  emit_log(deps.events.get(), fmt::format("video recording {} stopped: {:.1f}s, {} bytes, path={}", outcome.recording_id,
                                          duration, outcome.bytes_written, outcome.output_path));
  return outcome;
}

}  // namespace talvora_offline_lib::capture
