// Recording capture, two halves, each a ratio measured in the same run.
// Audio: the recorder's work per second of two-stream audio (48 kHz stereo microphone and 44.1 kHz
// stereo system audio resampled to 16 kHz, crosstalk gate, system-speech tracker, mix, 16-bit
// conversion, buffered WAV write) against a bare loop that converts the same captured samples (both
// streams as delivered, 48 kHz and 44.1 kHz stereo floats) to 16-bit and writes them, each stream to
// its own file, as a plain recorder of both streams would (`ratio`, target at most 1.5). Beside it,
// `ratio_output_count`: against a bare loop converting and writing as many 16 kHz mono samples as the
// recorder puts out.
// Video (needs Xvfb, pulseaudio, ffmpeg with x11grab; skipped without them): the CPU time per minute
// of a screen recording at 1280x720 (this process's grab, feed and audio threads plus ffmpeg's
// encoding) against bare `ffmpeg -f x11grab` with the same encoder, size, rate, audio codec and
// container, both on a moving pattern, the bare one with a 300 Hz tone from ffmpeg's own generator as
// its sound track (`ratio`, target at most 1.15) and with silence (`ratio_silent_audio`, as this
// benchmark compared before); and, for a moving pattern and a still screen, how far the
// movie's video and audio streams are from the recording's own length.
// TALVORA_BENCH_VIDEO_SECONDS sets each video recording's length (20 s; 0 skips the video half).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <span>
#include <filesystem>
#include <numbers>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/event_sink.hpp"
#include "capture/capture_state.hpp"
#include "capture/gate.hpp"
#include "capture/recorder.hpp"
#include "capture/resample.hpp"
#include "capture/sysvad_tracker.hpp"
#include "capture/wav_writer.hpp"
#include "platform/audio_capture.hpp"
#include "platform/system_probe.hpp"
#include "support/sound_server.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (Status, None, Bool ...) would otherwise rename what the headers above declare.
#include <X11/Xlib.h>
#undef Status

namespace capture = talvora_offline_lib::capture;

namespace {

constexpr int kSeconds = 10;

std::vector<float> tone(double hz, std::uint32_t rate, int seconds) {
  std::vector<float> v(static_cast<std::size_t>(rate) * seconds * 2);
  for (std::size_t i = 0; i < v.size() / 2; ++i)
    v[2 * i] = v[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return v;
}

// The benchmark's own folder, made at start and removed at the end.
std::filesystem::path g_dir;
std::filesystem::path out_path(const char* name) { return g_dir / name; }

double g_ours = 0.0, g_bare_input = 0.0, g_bare_output = 0.0;

// The recorder's own path: the sound server's 20 ms deliveries go through each stream's resampler
// (the microphone's with its channel tracker) into the recorder's buffers, and every 100 ms turn
// mixes what both sides have into recording.wav; the rest is mixed at the end. A live stream's
// delivery arrives fresh in the cache, so the input is one second of each tone, delivered round and
// round (whole periods: the tones run on without a seam), not ten seconds read once from memory.
void BM_RecorderWork(benchmark::State& state) {
  const auto mic_in = tone(300, 48000, 1);
  const auto sys_in = tone(700, 44100, 1);
  // Made once, as a recording makes them once: each pass is ten more seconds of the same recording.
  auto mic_rs = capture::MonoResampler::create(48000, 2);
  auto sys_rs = capture::MonoResampler::create(44100, 2);
  mic_rs->attach_channel_tracker();
  capture::TurnMixer mixer(true);
  std::vector<float> mic_buf, sys_buf;
  mic_buf.reserve(16000);
  sys_buf.reserve(16000);
  for (auto _ : state) {
    auto wav = capture::WavWriter::create(out_path("talvora-capture-bench.wav"), capture::WavWriter::Kind::pcm16_mono);
    for (int delivery = 1; delivery <= 50 * kSeconds; ++delivery) {
      const std::size_t slot = static_cast<std::size_t>(delivery % 50);
      capture::downmix_and_resample(*mic_rs, std::span<const float>(mic_in).subspan(slot * 960 * 2, 960 * 2), mic_buf);
      capture::downmix_and_resample(*sys_rs, std::span<const float>(sys_in).subspan(slot * 882 * 2, 882 * 2), sys_buf);
      if (delivery % 5 == 0) (void)mixer.mix(mic_buf, sys_buf, std::min(mic_buf.size(), sys_buf.size()), *wav);
    }
    (void)mixer.mix(mic_buf, sys_buf, std::max(mic_buf.size(), sys_buf.size()), *wav);
    (void)wav->finalize();
  }
}

// Float samples to 16-bit, as a bare recorder writes them.
void convert_block(const float* in, std::size_t n, std::int16_t* out) {
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::int16_t>(in[k] * 32767.0f);
}

// The bare side of `ratio`: the same deliveries the recorder is given (20 ms of each stream, from the
// same one-second inputs round and round), each converted to 16-bit as it comes and written through
// the C library's buffered writes, one file per stream.
void BM_BareInputConversion(benchmark::State& state) {
  const auto mic_in = tone(300, 48000, 1);
  const auto sys_in = tone(700, 44100, 1);
  std::vector<std::int16_t> buf(960 * 2);
  for (auto _ : state) {
    FILE* mic_f = std::fopen(out_path("talvora-capture-bench-bare-mic.raw").c_str(), "wb");
    FILE* sys_f = std::fopen(out_path("talvora-capture-bench-bare-sys.raw").c_str(), "wb");
    for (int delivery = 1; delivery <= 50 * kSeconds; ++delivery) {
      const std::size_t slot = static_cast<std::size_t>(delivery % 50);
      convert_block(mic_in.data() + slot * 960 * 2, 960 * 2, buf.data());
      std::fwrite(buf.data(), 2, 960 * 2, mic_f);
      convert_block(sys_in.data() + slot * 882 * 2, 882 * 2, buf.data());
      std::fwrite(buf.data(), 2, 882 * 2, sys_f);
    }
    std::fclose(mic_f);
    std::fclose(sys_f);
  }
}

// The bare side of `ratio_output_count`: as many 16 kHz mono samples as the recorder writes.
void BM_BareOutputConversion(benchmark::State& state) {
  const std::vector<float> samples(16000 * kSeconds, 0.25f);
  for (auto _ : state) {
    FILE* f = std::fopen(out_path("talvora-capture-bench-bare.wav").c_str(), "wb");
    std::vector<std::int16_t> buf(4096);
    for (std::size_t i = 0; i < samples.size(); i += buf.size()) {
      const std::size_t n = std::min(buf.size(), samples.size() - i);
      convert_block(samples.data() + i, n, buf.data());
      std::fwrite(buf.data(), 2, n, f);
    }
    std::fclose(f);
  }
}

// ---- The video half ----

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string load_text() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The helpers a recording runs beside: a moving pattern on the root window (ten changes a second)
// and a 300 Hz tone into the microphone's pipe at its real pace. Their own CPU time is kept apart.
struct Helpers {
  std::atomic<bool> running{true};
  std::atomic<double> cpu{0.0};
  std::vector<std::thread> threads;
  Helpers(const std::string& display, bool moving, const std::filesystem::path& mic_fifo) {
    if (moving)
      threads.emplace_back([this, display] {
        Display* dpy = XOpenDisplay(display.c_str());
        if (!dpy) return;
        const Window root = DefaultRootWindow(dpy);
        for (unsigned step = 0; running; ++step) {
          XSetWindowBackground(dpy, root, (step * 0x2f4f6fu) & 0xffffffu);
          XClearWindow(dpy, root);
          XFlush(dpy);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        XCloseDisplay(dpy);
        cpu = cpu + thread_cpu_seconds();
      });
    if (!mic_fifo.empty())
      threads.emplace_back([this, mic_fifo] {
        const int fd = ::open(mic_fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;
        std::vector<std::int16_t> buf(480 * 2);
        std::uint64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (running) {
          for (std::size_t i = 0; i < 480; ++i, ++n)
            buf[2 * i] = buf[2 * i + 1] =
                static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(n) / 48000));
          if (::write(fd, buf.data(), buf.size() * 2) < 0 && errno != EAGAIN) break;
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
        }
        ::close(fd);
        cpu = cpu + thread_cpu_seconds();
      });
  }
  double stop() {
    running = false;
    for (auto& t : threads) t.join();
    threads.clear();
    return cpu;
  }
  ~Helpers() { stop(); }
};

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// A stream's length from its packets: the end of the last one less the start of the first.
double stream_seconds(const std::filesystem::path& mov, const char* stream) {
  std::istringstream lines(command_output(std::string("ffprobe -v error -select_streams ") + stream +
                                          " -show_entries packet=pts_time,duration_time -of csv=p=0 '" + mov.string() + "'"));
  double first = -1, end = 0;
  std::string line;
  while (std::getline(lines, line)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double pts = std::atof(line.substr(0, comma).c_str()), dur = std::atof(line.substr(comma + 1).c_str());
    if (first < 0) first = pts;
    end = std::max(end, pts + dur);
  }
  return first < 0 ? 0.0 : end - first;
}

struct VideoRun {
  bool ok = false;
  double cpu_s = 0, length_s = 0, video_s = 0, audio_s = 0;
};

VideoRun record_ours(talvora_offline_lib::capture::CaptureState& state, const std::string& display,
                     const talvora_test::SoundServer& server, bool moving, int seconds) {
  namespace capture = talvora_offline_lib::capture;
  VideoRun r;
  const double self0 = cpu_seconds(RUSAGE_SELF), kids0 = cpu_seconds(RUSAGE_CHILDREN);
  auto info = capture::start_video_recording(state, {.meeting_pid = std::nullopt, .include_mic = true, .meeting_label = "Bench"},
                                             false);
  if (!info) {  // on a shared machine another program can hold the display for a moment: once more
    std::printf("video: start failed (%s); trying once more\n", info.error().display().c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    info = capture::start_video_recording(state, {.meeting_pid = std::nullopt, .include_mic = true, .meeting_label = "Bench"},
                                          false);
  }
  if (!info) {
    std::printf("video: start failed: %s\n", info.error().display().c_str());
    return r;
  }
  Helpers helpers(display, moving, server.mic_fifo());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto outcome = capture::capture_stop_recording(state);
  const double helper_cpu = helpers.stop();
  // ffmpeg has been reaped by the stop, so its time is in the children's.
  r.cpu_s = (cpu_seconds(RUSAGE_SELF) - self0 - helper_cpu) + (cpu_seconds(RUSAGE_CHILDREN) - kids0);
  if (!outcome) {
    std::printf("video: stop failed: %s\n", outcome.error().display().c_str());
    return r;
  }
  r.length_s = outcome->duration_s;
  r.video_s = stream_seconds(outcome->output_path, "v:0");
  r.audio_s = stream_seconds(outcome->output_path, "a:0");
  r.ok = true;
  return r;
}

// `audio` is ffmpeg's lavfi source for the sound track.
VideoRun record_bare(const std::string& display, const std::filesystem::path& out, int seconds, const char* audio) {
  VideoRun r;
  int in[2];
  if (::pipe(in) != 0) return r;
  const double kids0 = cpu_seconds(RUSAGE_CHILDREN);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    const std::string path = "file:" + out.string();
    ::execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-video_size",
             "1280x720", "-i", display.c_str(), "-f", "lavfi", "-i", audio, "-c:v", "libx264",
             "-preset", "veryfast", "-b:v", "1500k", "-pix_fmt", "yuv420p", "-map", "0:v", "-map", "1:a", "-c:a", "aac",
             "-b:a", "128k", "-movflags", "+frag_keyframe+empty_moov+faststart", "-y", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  Helpers helpers(display, true, {});
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (void)!::write(in[1], "q", 1);  // ffmpeg's own way to end a recording
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  helpers.stop();
  r.length_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.cpu_s = cpu_seconds(RUSAGE_CHILDREN) - kids0;
  r.video_s = stream_seconds(out, "v:0");
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void run_video_half(const std::filesystem::path& dir) {
  namespace capture = talvora_offline_lib::capture;
  namespace platform = talvora_offline_lib::platform;
  const char* env = std::getenv("TALVORA_BENCH_VIDEO_SECONDS");
  const int seconds = env ? std::atoi(env) : 20;
  if (seconds <= 0) return;
  if (command_output("ffmpeg -hide_banner -devices 2>/dev/null").find("x11grab") == std::string::npos) {
    std::printf("video: skipped (no ffmpeg with x11grab)\n");
    return;
  }
  // 1280 x 720: no scaling on either side.
  talvora_test::Xvfb xvfb("1280x720x24");
  talvora_test::SoundServer server(dir / "sound");
  if (xvfb.display().empty() || !server.start()) {
    std::printf("video: skipped (Xvfb or pulseaudio could not start)\n");
    return;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  auto probe = platform::make_system_probe();
  capture::CaptureDeps deps;
  deps.audio = platform::make_audio_system();
  deps.events = std::make_shared<talvora_offline_lib::app::RecordingEventSink>();
  deps.data_dir = dir / "data";
  deps.temp_dir = dir / "tmp";
  deps.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
  deps.screen_area = [probe] { return probe->primary_screen_area(); };
  auto state = std::make_shared<capture::CaptureState>(std::move(deps));

  std::printf("video: %d s each at 1280x720, 30 frames/s, libx264 veryfast, AAC; load before: %s\n", seconds,
              load_text().c_str());
  const auto moving = record_ours(*state, xvfb.display(), server, true, seconds);
  // The bare recorder's sound track: a 300 Hz tone, as our microphone gets, so that its AAC encoder
  // does the same work as ours (digital silence costs it almost nothing: about 0.1 % of a core against
  // 2 % for a tone); and, as before, silence.
  const auto bare = record_bare(xvfb.display(), dir / "bare.mov", seconds, "sine=f=300:r=16000");
  const auto bare_silent = record_bare(xvfb.display(), dir / "bare-silent.mov", seconds, "anullsrc=r=16000:cl=mono");
  const auto still = record_ours(*state, xvfb.display(), server, false, seconds);
  const std::string load_after = load_text();
  const auto per_minute = [](const VideoRun& r) { return r.cpu_s * 60 / r.length_s; };
  if (moving.ok && bare.ok && bare.cpu_s > 0 && bare_silent.ok && bare_silent.cpu_s > 0) {
    std::printf("video CPU per minute: ours %.2f s, bare ffmpeg x11grab %.2f s with a tone for sound (its video %.2f s of "
                "%.2f s), %.2f s with silence (its video %.2f s of %.2f s)\n",
                per_minute(moving), per_minute(bare), bare.video_s, bare.length_s, per_minute(bare_silent),
                bare_silent.video_s, bare_silent.length_s);
    std::printf("ratio (video recording / bare x11grab with the same sound, CPU time per minute, same run): %.2f "
                "(target <= 1.15)\n",
                per_minute(moving) / per_minute(bare));
    std::printf("ratio_silent_audio (video recording / bare x11grab with silence for sound): %.2f\n",
                per_minute(moving) / per_minute(bare_silent));
  } else {
    std::printf("video: the CPU comparison did not run (ours %s, bare %s, bare with silence %s)\n", moving.ok ? "ok" : "failed",
                bare.ok ? "ok" : "failed", bare_silent.ok ? "ok" : "failed");
  }
  for (const auto* run : {&moving, &still}) {
    if (!run->ok) continue;
    std::printf("video lengths, %s: recording %.2f s, video %.2f s (%+.2f), audio %.2f s (%+.2f)\n",
                run == &moving ? "moving pattern" : "still screen", run->length_s, run->video_s, run->video_s - run->length_s,
                run->audio_s, run->audio_s - run->length_s);
  }
  std::printf("video: load after: %s\n", load_after.c_str());
}

}  // namespace

BENCHMARK(BM_RecorderWork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInputConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOutputConversion)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvora-capture-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_dir = tmpl;
  struct Reporter : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        if (r.benchmark_name() == "BM_RecorderWork") g_ours = r.GetAdjustedCPUTime();
        if (r.benchmark_name() == "BM_BareInputConversion") g_bare_input = r.GetAdjustedCPUTime();
        if (r.benchmark_name() == "BM_BareOutputConversion") g_bare_output = r.GetAdjustedCPUTime();
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_bare_input > 0 && g_bare_output > 0) {
    std::printf("ratio (recorder work / bare conversion of the captured input, CPU time, same run): %.2f (target <= 1.5)\n",
                g_ours / g_bare_input);
    std::printf("ratio_output_count (recorder work / bare conversion of as many 16 kHz samples as it writes): %.2f\n",
                g_ours / g_bare_output);
    std::printf("audio: load %s\n", load_text().c_str());
  }
  run_video_half(g_dir);
  std::filesystem::remove_all(g_dir);
  return 0;
}
