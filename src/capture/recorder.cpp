/*
 * Mixes the microphone and system-audio queues into one 16-bit mono WAV, on a detached thread that
 * works in short turns. Each turn drains both queues into float buffers, decides how many samples
 * to write, and hands them to TurnMixer, which mixes, converts, writes and removes them. The same
 * loop watches for stalled streams, low disk space and the WAV size limit, and sends progress
 * events. An automatic stop is only a request: the loop keeps recording until the stop signal
 * arrives, then empties what is left. The end is reported through DoneSignal once the writers are
 * gone.
 */
#include "capture/recorder.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "app/event_sink.hpp"
#include "app/transcription_events.hpp"
#include "capture/gate.hpp"
#include "capture/mixer.hpp"
#include "capture/sysvad_tracker.hpp"
#include "capture/wav_writer.hpp"
#include "pipeline/sysvad.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "talvora_offline_lib::capture";
constexpr auto kTurn = std::chrono::milliseconds(100);
constexpr auto kDiskCheckEvery = std::chrono::milliseconds(2500);
// Checked once a turn, so the real spacing rounds up to a turn's end: with turns 100 ms apart, a
// tick goes out about every 300 ms.
constexpr auto kTickEvery = std::chrono::milliseconds(250);
// How often the size fields of the WAV files are brought up to date, so a crash loses little.
constexpr auto kCheckpointEvery = std::chrono::seconds(3);
// Bounds what one drain takes from a queue, so a backlog cannot hold up the turn's other checks;
// the rest stays queued for the next turn.
constexpr std::size_t kMaxChunks = 64;
constexpr std::int64_t kStallSeconds = 5;

// Appends to `buffer` and keeps what is already there. With `wait` set it first blocks up to 50 ms
// for one chunk, which does not count towards `max_chunks`; the loop asks for that only while
// stopping, when it no longer sleeps on the stop signal.
void drain_audio_channel(AudioQueue& rx, std::vector<float>& buffer, std::size_t max_chunks, bool wait) {
  if (wait) {
    auto first = rx.recv(util::runtime::CancellationToken::never(), util::runtime::deadline_in(std::chrono::milliseconds(50)));
    if (first) buffer.insert(buffer.end(), first->samples.begin(), first->samples.end());
  }
  for (std::size_t i = 0; i < max_chunks; ++i) {
    auto chunk = rx.try_recv();
    if (!chunk) break;
    buffer.insert(buffer.end(), chunk->samples.begin(), chunk->samples.end());
  }
}

}  // namespace

// The comparisons are written on whole vectors: the scalar form's comparisons may raise floating-point
// exceptions, so the compiler keeps them as branches and does not vectorise the loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
void samples_to_i16(std::span<const float> in, std::int16_t* out) {
  using Vec8 = float __attribute__((vector_size(32)));
  using Int8 = std::int32_t __attribute__((vector_size(32)));
  using Short8 = std::int16_t __attribute__((vector_size(16)));
  const Vec8 lo = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
  const Vec8 hi = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const Vec8 scale = {32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f};
  const Vec8 zero = {};
  const std::size_t n = in.size();
  std::size_t i = 0;
  // NaN fails every ordered comparison and would pass both clamps, so it becomes 0 first. Clamping
  // comes before the integer conversion, which is undefined for values out of range. The
  // conversion truncates toward zero: 0.5 gives 16383.5 and is stored as 16383, and -1.0 gives
  // -32767.
  for (; i + 8 <= n; i += 8) {
    Vec8 c;
    std::memcpy(&c, in.data() + i, sizeof c);
    c = c == c ? c : zero;  // NaN
    c = c < lo ? lo : c;
    c = c > hi ? hi : c;
    const Short8 s = __builtin_convertvector(__builtin_convertvector(c * scale, Int8), Short8);
    std::memcpy(out + i, &s, sizeof s);
  }
  // The last n % 8 samples take the scalar path. It has to agree with the vector path, or a
  // sample's value would depend on where it falls in the block.
  for (; i < n; ++i) out[i] = sample_to_i16(in[i]);
}
#pragma GCC diagnostic pop

namespace {

// Rounds down, so 4.9 s counts as 4. A `since` later than `now` gives 0, as it does in elapsed_ms,
// where a negative count would wrap to a huge unsigned value.
std::int64_t whole_seconds_since(Clock::time_point since, Clock::time_point now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

std::uint64_t elapsed_ms(Clock::time_point since, Clock::time_point now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

class Recorder {
 public:
  explicit Recorder(RecorderInputs in) : in_(std::move(in)) {}

  void run() {
    if (auto st = run_inner(); !st) fail(st.error());
  }

 private:
  Status run_inner();
  // `token_` allows one automatic stop per recording, so a full disk followed by a write error
  // calls the owner back once. Nothing here ends the loop; that takes the stop signal.
  void auto_stop(const AutoStopKind& kind) {
    if (!token_) return;
    token_ = false;
    if (in_.events) app::emit_recording_auto_stopped(*in_.events, in_.recording_id, std::string(kind.user_reason));
    if (in_.auto_stop) in_.auto_stop(in_.recording_id, kind.stop_reason);
  }
  // Runs after run_inner has returned, so no more audio is written. The error event goes out even
  // when an earlier automatic stop has used up the token.
  void fail(const std::string& error) {
    auto_stop(kFailureStop);
    TLOG_ERROR(kLogTarget, fmt::format("mixer failed: {}", error), {"recording_id", in_.recording_id});
    if (in_.events)
      app::emit_transcription_event(*in_.events, app::event::Error{"RECORDER_FAILED",
                                                                     fmt::format("recording {} failed: {}",
                                                                                 in_.recording_id, error),
                                                                     std::nullopt});
  }

  RecorderInputs in_;
  bool token_ = true;
};

Status Recorder::run_inner() {
  const auto& wav_path = in_.wav_path;
  auto wav = TRY_CTX(WavWriter::create(wav_path, WavWriter::Kind::pcm16_mono), "create wav {}", wav_path.string());
  std::optional<WavWriter> raw;
  std::filesystem::path raw_path = wav_path;
  raw_path.replace_extension("raw.wav");
  if (in_.include_system_audio && capture_raw_enabled()) {
    auto r = TRY_CTX(WavWriter::create(raw_path, WavWriter::Kind::float_stereo), "create wav {}", raw_path.string());
    raw.emplace(std::move(r));
  }
  const std::uint64_t wav_limit = in_.wav_limit_bytes ? in_.wav_limit_bytes : WavWriter::max_data_bytes(WavWriter::Kind::pcm16_mono);
  // Stop well before the limit: a minute of audio at 32 000 bytes a second.
  const std::uint64_t wav_stop_at = wav_limit > 1'920'000 ? wav_limit - 1'920'000 : 0;

  std::vector<float> mic_buf, sys_buf;
  mic_buf.reserve(16000);
  sys_buf.reserve(16000);
  TurnMixer mixer(in_.include_system_audio);
  SysVadCheckpoint sidecar(pipeline::sysvad_sidecar_path(wav_path));
  const auto start = Clock::now();
  auto last_sys = start, last_mic = start, last_tick = start, last_disk = start, last_checkpoint = start;
  bool sys_stalled = false, mic_warned = false, stopping = false, raw_full = false;
  std::optional<std::uint64_t> free_space;

  while (true) {
    // Once stopping is set it stays set, and this wait is skipped so that the remaining audio is
    // drained without the 100 ms pause.
    if (!stopping) {
      if (in_.stop->wait(util::runtime::CancellationToken::never(), util::runtime::deadline_in(kTurn))) stopping = true;
    }
    const std::size_t m_before = mic_buf.size(), s_before = sys_buf.size();
    drain_audio_channel(*in_.mic, mic_buf, kMaxChunks, stopping);
    drain_audio_channel(*in_.system, sys_buf, kMaxChunks, stopping);
    const auto now = Clock::now();
    const bool mic_grew = mic_buf.size() > m_before;
    if (mic_grew) {
      last_mic = now;
      mic_warned = false;
    }
    if (in_.include_system_audio && !stopping) {
      if (sys_buf.size() > s_before) {
        last_sys = now;
        if (sys_stalled) {
          sys_stalled = false;
          TLOG_INFO(kLogTarget, "system-audio stream resumed after a stall", {"recording_id", in_.recording_id});
        }
      } else if (mic_grew && !sys_stalled && whole_seconds_since(last_sys, now) > kStallSeconds - 1) {
        sys_stalled = true;
        TLOG_WARN(kLogTarget,
                  fmt::format("system-audio stream stalled: no chunks for >{}s while the mic is still active — speaker "
                              "attribution will collapse to local (\"You\") until it resumes",
                              kStallSeconds),
                  {"recording_id", in_.recording_id}, {"threshold_s", kStallSeconds});
      }
    }
    bool mic_stalled = false;
    if (!stopping && whole_seconds_since(last_mic, now) >= kStallSeconds) {
      mic_stalled = true;
      if (!mic_warned) {
        mic_warned = true;
        TLOG_WARN(kLogTarget,
                  fmt::format("mic delivered nothing for >{}s — the local speaker will be missing from this recording "
                              "until it resumes",
                              kStallSeconds),
                  {"recording_id", in_.recording_id}, {"threshold_s", kStallSeconds},
                  {"has_system_audio", in_.include_system_audio});
      }
    }
    const std::size_t M = mic_buf.size(), S = sys_buf.size();
    // The microphone sets the pace: with M = 1600 and S = 1700, 1600 samples are written and 100
    // system samples wait for the next turn. If it delivers nothing, system audio piles up until
    // the stall is declared at 5 s, and then S sets the pace. While stopping, the longer side
    // counts, so neither tail is lost.
    std::size_t n = M;
    if (in_.include_system_audio) n = stopping ? std::max(M, S) : (mic_stalled ? S : M);
    float mic_level = 0.0f, sys_level = 0.0f;
    if (n > 0) {
      // Must come before the mix, which removes the samples from both buffers.
      if (raw && !raw_full) {
        // The debug copy: both sides as they came, before the mix.
        for (std::size_t i = 0; i < n && !raw_full; ++i) {
          // One pair of floats takes 8 bytes. A full raw copy just ends, while the main recording
          // goes on.
          if (raw->room() < 8) {
            raw_full = true;
            TLOG_WARN(kLogTarget, "raw copy reached the largest WAV size; it ends here", {"recording_id", in_.recording_id});
          } else {
            TRY_CTX(raw->write_f32_pair(i < M ? mic_buf[i] : 0.0f, i < S ? sys_buf[i] : 0.0f), "write raw sample");
          }
        }
      }
      auto levels = TRY_CTX(mixer.mix(mic_buf, sys_buf, n, wav), "write sample");
      mic_level = levels.mic;
      sys_level = levels.system;
    }
    // A failed checkpoint of the main WAV ends the recording, but one of the raw copy is ignored.
    // The tracker exists only with system audio, so a microphone-only recording updates no
    // sidecar.
    if (now - last_checkpoint >= kCheckpointEvery) {
      last_checkpoint = now;
      TRY_CTX(wav.checkpoint(), "write sample");
      if (raw) (void)raw->checkpoint();
      if (auto& tracker = mixer.tracker()) sidecar.update(*tracker);
    }
    if (now > last_disk && now - last_disk >= kDiskCheckEvery) {
      free_space = in_.free_bytes ? in_.free_bytes(wav_path) : 0;
      last_disk = now;
      if (!stopping && *free_space < kDiskFloorBytes && token_) {
        TLOG_WARN(kLogTarget, fmt::format("recording {} auto-stopping: disk free below floor", in_.recording_id),
                  {"free_bytes", *free_space}, {"floor", kDiskFloorBytes});
        auto_stop(kDiskFullStop);
      }
    }
    // A limit of 1,920,000 bytes or less makes the threshold 0, so the stop is requested on the
    // first turn. Otherwise the margin leaves room for audio that arrives before the owner reacts.
    if (!stopping && wav.data_bytes() >= wav_stop_at && token_) {
      TLOG_WARN(kLogTarget,
                fmt::format("recording {} auto-stopping: recording.wav near its largest size", in_.recording_id),
                {"bytes", wav.data_bytes()});
      auto_stop(kSizeLimitStop);
    }
    if (!stopping && now - last_tick >= kTickEvery) {
      last_tick = now;
      if (in_.events) {
        app::emit_recording_tick(*in_.events, app::RecordingTick{in_.recording_id, elapsed_ms(in_.started_at, now),
                                                                 mic_level, sys_level, free_space, sys_stalled});
      }
    }
    // Both the buffers and the queues must be empty: a drain takes a limited number of chunks, so
    // a long backlog needs several turns.
    if (stopping && mic_buf.empty() && sys_buf.empty() && in_.mic->size() == 0 && in_.system->size() == 0) break;
  }

  TRY_CTX(wav.finalize(), "finalize wav");
  if (raw) {
    TRY_CTX(raw->finalize(), "finalize raw wav");
  }
  // Replaces the periodic sidecar state with the finished intervals. `finish` consumes the
  // tracker, so this must follow the last mix.
  if (auto& tracker = mixer.tracker())
    TRY(write_sysvad_intervals(pipeline::sysvad_sidecar_path(wav_path), std::move(*tracker).finish()));
  return {};
}

}  // namespace

// The flag is set under the mutex so that a waiter cannot miss the change between testing it and
// going to sleep. It stays set, so later waits return at once.
void DoneSignal::set() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

// Returns false if the time runs out with the flag still unset.
bool DoneSignal::wait_for(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, d, [&] { return done_; });
}

std::optional<util::runtime::WaitError> DoneSignal::wait(const util::runtime::CancellationToken& cancel,
                                                         util::runtime::Deadline deadline) const {
  std::unique_lock lock(mutex_);
  return util::runtime::wait_on(cv_, lock, cancel, deadline, [&] { return done_; });
}

bool DoneSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return done_;
}

// The gate and the tracker are set together; mix tests only the gate before using both.
TurnMixer::TurnMixer(bool with_system) {
  if (with_system) {
    gate_ = crosstalk_gate_config();
    tracker_ = sysvad_config();
  }
  mixed_.reserve(16000);
  pcm_.reserve(16000);
}

// Writes exactly `n` samples, filling a shorter side with silence, and takes at most `n` from each
// buffer. Levels cover only real samples, so the padding does not lower them. Without a gate,
// system samples are measured and removed but not mixed in.
Result<TurnMixer::Levels> TurnMixer::mix(std::vector<float>& mic, std::vector<float>& system, std::size_t n, WavWriter& wav) {
  const std::size_t take_m = std::min(n, mic.size()), take_s = std::min(n, system.size());
  Levels levels{block_rms(mic.data(), take_m), block_rms(system.data(), take_s)};
  mixed_.resize(n);
  if (gate_) {
    mix_block(*gate_, *tracker_, std::span<const float>(mic.data(), take_m), std::span<const float>(system.data(), take_s),
              mixed_);
  } else {
    std::copy_n(mic.begin(), take_m, mixed_.begin());
    std::fill(mixed_.begin() + static_cast<std::ptrdiff_t>(take_m), mixed_.end(), 0.0f);
  }
  pcm_.resize(n);
  samples_to_i16(std::span<const float>(mixed_.data(), n), pcm_.data());
  // Removed before the write, so a failed write does not put them back; the caller ends the
  // recording on that error.
  mic.erase(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(take_m));
  system.erase(system.begin(), system.begin() + static_cast<std::ptrdiff_t>(take_s));
  TRY(wav.write_i16(std::span<const std::int16_t>(pcm_)));
  return levels;
}

bool capture_raw_enabled() {
  const char* v = std::getenv("TALVORA_CAPTURE_RAW");
  return v && std::string_view(v) == "1";
}

void run_recorder(RecorderInputs in) {
  // Copied first because `in` is moved into the recorder and destroyed with it.
  auto done = in.done;
  {
    Recorder recorder(std::move(in));
    recorder.run();
  }  // the writers are closed here, before the end is reported
  if (done) done->set();
}

// The thread is detached and cannot be joined, so `done` is the way to learn that it has finished.
void spawn_recorder(RecorderInputs in) {
  std::thread([in = std::move(in)]() mutable {
    pthread_setname_np(pthread_self(), "talvora-recorder");
    run_recorder(std::move(in));
  }).detach();
}

}  // namespace talvora_offline_lib::capture
